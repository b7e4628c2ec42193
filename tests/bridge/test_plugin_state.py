"""Plugin state formats: FL's wrapper sections, the VST3 form, Serum 2's
XferJson container and the CBOR subset, judged against python3-cbor2."""
import math
import struct
import sys

import cbor2
import pytest
import zstandard

import _plugin_models
import _project


def tlv(head, sections):
    return struct.pack("<I", head) + b"".join(struct.pack("<IQ", t, len(d)) + d for t, d in sections)


VST3 = tlv(1, [(1, b"\x01\x00\x00\x00"), (3, b"component"), (2, b"ctl"), (4, b"\x00" * 8)])
WRAPPER = tlv(12, [(0x31, b"fl own"), (0x35, VST3), (0x40, b"more")])


@pytest.fixture
def state_of(bridge, monkeypatch):
    natives = sys.modules["plivetfl_native"]
    blobs, loads = {}, []
    monkeypatch.setattr(natives, "plugin_state_get", lambda i, s=-1: blobs[(i, s)], raising=False)
    monkeypatch.setattr(natives, "plugin_state_set", lambda i, d, m=0, s=-1: loads.append((i, d, m, s)),
                        raising=False)
    return blobs, loads


def test_sections_raw_and_load_back(bridge, state_of):
    blobs, loads = state_of
    blobs[(3, -1)] = WRAPPER
    assert bridge.plugin_state_raw(3) == VST3
    sections = bridge.plugin_state_sections(3)
    assert [t for t, _ in sections] == [1, 3, 2, 4]
    assert bridge._tlv_pack(1, sections) == VST3
    bridge.plugin_state_load(3, sections)
    assert loads == [(3, VST3, 2, -1)]
    vst2 = struct.pack("<iiB", -9, 0, 1) + b"\x00" * 12
    blobs[(3, -1)] = tlv(12, [(0x35, vst2)])
    with pytest.raises(ValueError, match=r"^not a VST3 plugin state \(VST2\? use plugin_state_raw\)$"):
        bridge.plugin_state_sections(3)
    bridge.plugin_state_load_raw(3, bridge.plugin_state_raw(3))
    assert loads[-1] == (3, vst2, 2, -1)


@pytest.mark.parametrize("blob, error", [
    (tlv(12, [(0x31, b"x")]), "no plugin state section in the wrapper state"),
    (WRAPPER[:-2], "claims 4 bytes but only 2 are there"),
    (WRAPPER + b"\x00" * 5, r"ends inside a section head \(5 stray bytes\)"),
])
def test_nothing_truncated_is_taken_for_loading(bridge, state_of, blob, error):
    blobs, _ = state_of
    blobs[(3, -1)] = blob
    with pytest.raises(ValueError, match=error):
        bridge.plugin_state_raw(3)


def test_a_truncated_state_is_still_shown(bridge, state_of, project):
    blobs, _ = state_of
    blobs[(3, -1)] = WRAPPER[:-2]
    parsed = bridge._tlv_parse(WRAPPER[:-2], 4)
    assert parsed[-1] == [0x40, b"mo"]
    shown = bridge.cmd_plugin_state({"channel": 3})
    assert [s["tag"] for s in shown["wrapper"]] == ["0x31", "0x35", "0x40"]
    assert [s["tag"] for s in shown["plugin_state"]] == [1, 3, 2, 4]
    assert shown["plugin_state"][1]["text"] == "component" and shown["wrapper"][2]["bytes"] == 2
    assert shown["plugin_state_head"] == VST3[:64].hex()


def test_find_plugins_lists_effects_first(bridge, project):
    project.inserts[2].slots[1] = _plugin_models.make_plugin("Pro-Q 4")
    project.inserts[1].slots[3] = _plugin_models.make_plugin("Pro-Q 3")
    project.channels.append(_project.Channel("EQ", _project.CT_GEN_PLUG,
                                             plugin=_plugin_models.make_plugin("Pro-Q 3", True)))
    assert bridge.find_plugins(["Pro-Q*"]) == [(1, 3, "Pro-Q 3"), (2, 1, "Pro-Q 4"),
                                               (len(project.channels) - 1, -1, "Pro-Q 3")]
    assert bridge.find_plugins(["Pro-Q"]) == []


def test_path_set(bridge):
    patch = {"Oscillator0": {"WTOsc0": {"level": 1}}, "list": [{"a": 1}, {"a": 2}], "x": 3}
    cases = [("Oscillator0.WTOsc0.relativePathToWT", "Saw.wav"), ("list.1.a", 5),
             ("x.y", 1), ("Oscillator0.WTOsc0.level", None), ("new.deep", True)]
    for path, value in cases:
        bridge._path_set(patch, path, value)
    assert patch == {"Oscillator0": {"WTOsc0": {"relativePathToWT": "Saw.wav"}},
                     "list": [{"a": 1}, {"a": 5}], "x": {"y": 1}, "new": {"deep": True}}
    assert bridge._jsonable({"a": [b"xyz", {"b": bytearray(2)}]}) == {"a": ["<3 bytes>", {"b": "<2 bytes>"}]}


DOCS = [0, 23, 24, 255, 256, 65536, 2 ** 32, 2 ** 64 - 1, -1, -25, -2 ** 64, 1.5, 0.1, -0.0,
        math.inf, -math.inf, 3.0e38, 1e300, "", "Serum ∞", b"\x00\x01", [], [1, [2, [3]]],
        {"a": 1, "b": [True, False, None]}, {1: "int key"}, "x" * 300, list(range(30))]


@pytest.mark.parametrize("doc", DOCS, ids=range(len(DOCS)))
def test_cbor_against_cbor2(bridge, doc):
    ours = bridge.cbor_encode(doc)
    assert cbor2.loads(ours) == doc or (doc != doc)
    assert bridge.cbor_decode(cbor2.dumps(doc)) == doc
    assert bridge.cbor_decode(ours) == doc
    if not isinstance(doc, float):
        assert ours == cbor2.dumps(doc), "the shortest head, as cbor2 writes it"


def test_cbor_floats_pick_single_precision_when_it_round_trips(bridge):
    assert bridge.cbor_encode(1.5) == b"\xfa" + struct.pack(">f", 1.5)
    assert bridge.cbor_encode(0.1) == b"\xfb" + struct.pack(">d", 0.1)
    assert bridge.cbor_encode(math.inf)[:1] == b"\xfa"
    assert math.isnan(bridge.cbor_decode(bridge.cbor_encode(math.nan)))
    assert bridge.cbor_decode(bytes.fromhex("f93e00")) == 1.5        # half precision
    assert bridge.cbor_decode(bytes.fromhex("f7")) is None           # undefined
    assert bridge.cbor_decode(cbor2.dumps(cbor2.CBORTag(4000, [1]))) == [1]


@pytest.mark.parametrize("data, error", [
    (bytes.fromhex("9f01ff"), "indefinite CBOR lengths are not supported"),
    (bytes.fromhex("f0"), "unsupported CBOR simple value 16"),
    (bytes.fromhex("f820"), "unsupported CBOR simple value 32"),
    (bytes.fromhex("5a7fffffff00"), "a CBOR string runs past the data"),
    (bytes.fromhex("9b00000000ffffffff"), "a CBOR array is longer than its data"),
    (bytes.fromhex("0102"), "1 bytes after the CBOR item"),
])
def test_cbor_refusals(bridge, data, error):
    with pytest.raises(ValueError, match=error):
        bridge.cbor_decode(data)
    with pytest.raises(ValueError, match="cannot encode set as CBOR"):
        bridge.cbor_encode({1, 2})


def serum_blob(meta, patch, kind=2, size=None):
    payload = cbor2.dumps(patch)
    frame = zstandard.ZstdCompressor(level=3).compress(payload)
    text = __import__("json").dumps(meta).encode()
    return (b"XferJson\x00" + struct.pack("<Q", len(text)) + text +
            struct.pack("<II", len(payload) if size is None else size, kind) + frame)


def test_xferjson_both_ways(bridge):
    patch = {"Global0": {"plainParams": {"masterVolume": 0.5}}, "data": b"\x01\x02"}
    meta, got = bridge.xfer_unpack(serum_blob({"fileType": "SerumPreset", "hash": "0"}, patch))
    assert got == patch and meta["fileType"] == "SerumPreset"
    packed = bridge.xfer_pack(meta, bridge._path_set(got, "Global0.plainParams.masterVolume", 0.25))
    (n,) = struct.unpack_from("<Q", packed, 9)
    frame = packed[25 + n:]
    again = __import__("json").loads(packed[17:17 + n])
    assert again["hash"] == __import__("hashlib").md5(frame).hexdigest()
    assert cbor2.loads(zstandard.ZstdDecompressor().decompress(frame)) == \
        {"Global0": {"plainParams": {"masterVolume": 0.25}}, "data": b"\x01\x02"}
    plain = bridge.xfer_pack({"presetName": "Ø"}, {})
    assert b'{"presetName":"\xc3\x98"}' in plain and b"hash" not in plain
    with pytest.raises(ValueError, match="unknown XferJson payload kind 1"):
        bridge.xfer_unpack(serum_blob({}, {}, kind=1))
    with pytest.raises(ValueError, match="more than 268435456"):
        bridge.xfer_unpack(serum_blob({}, {}, size=2 ** 31))
    with pytest.raises(ValueError, match="not an XferJson"):
        bridge.xfer_unpack(b"VC2!....")
