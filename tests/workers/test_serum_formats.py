"""Serum 2's state formats: CBOR against cbor2, XferJson, JUCE's base64 and the VC2! chunk."""

import json
import struct

import cbor2
import pytest
import zstandard

import serum_match as sm

CBOR_CASES = [
    ("zero", 0), ("one-byte head", 23), ("1-byte length", 24), ("2-byte", 256), ("4-byte", 65536),
    ("8-byte", 2 ** 33), ("negative", -1), ("negative 1-byte", -25), ("single float", 1.5), ("double float", 0.1),
    ("infinity", float("inf")), ("text", "Oscillator0 é"), ("bytes", b"\x00\xff"), ("array", [1, [2, "x"]]),
    ("map in order", {"b": 1, "a": {"c": None}}), ("true", True), ("false", False), ("null", None),
]


@pytest.mark.parametrize("name,value", CBOR_CASES, ids=[c[0] for c in CBOR_CASES])
def test_cbor_round_trips_through_cbor2(name, value):
    assert cbor2.loads(sm.cbor_encode(value)) == value, name
    assert sm.cbor_decode(cbor2.dumps(value)) == value, name


def test_cbor_floats_are_single_only_when_exact_and_map_order_is_kept():
    assert sm.cbor_encode(1.5)[:1] == b"\xfa"
    assert sm.cbor_encode(0.1)[:1] == b"\xfb"
    assert sm.cbor_encode(float("nan"))[:1] == b"\xfa"
    assert list(sm.cbor_decode(sm.cbor_encode({"z": 1, "a": 2}))) == ["z", "a"]


@pytest.mark.parametrize("blob,message", [
    (b"\x9f\x01\xff", "indefinite CBOR lengths are not supported"),
    (b"\xf8\x20", "unsupported CBOR simple value 32"),
    (b"\xc1\x1a\x00\x00\x00\x05", None),  # a tag: the tagged value is returned
])
def test_cbor_decoder_edges(blob, message):
    if message is None:
        assert sm.cbor_decode(blob) == 5
        assert sm.cbor_decode(b"\xf7") is None  # undefined reads as null
        assert sm.cbor_decode(b"\xf9\x3c\x00") == 1.0  # half precision
        return
    with pytest.raises(ValueError, match=message):
        sm.cbor_decode(blob)


def test_cbor_refuses_what_it_cannot_encode():
    with pytest.raises(TypeError, match="cannot encode set as CBOR"):
        sm.cbor_encode({1, 2})


def _xfer(meta, patch, kind=2):
    payload = cbor2.dumps(patch)
    text = json.dumps(meta).encode()
    return (b"XferJson\x00" + struct.pack("<Q", len(text)) + text + struct.pack("<II", len(payload), kind)
            + zstandard.ZstdCompressor().compress(payload))


def test_xfer_pack_and_unpack():
    patch = {"Oscillator0": {"WTOsc0": {"kParamTablePos": 33.0}}, "product": "Serum2"}
    blob = sm.xfer_pack({"fileType": "SerumPreset", "presetName": "Bé", "hash": "x"}, patch)
    meta, back = sm.xfer_unpack(blob)
    assert back == patch
    n = struct.unpack("<Q", blob[9:17])[0]
    import hashlib
    assert meta["hash"] == hashlib.md5(blob[25 + n:]).hexdigest()
    assert b'"presetName":"B\xc3\xa9"' in blob  # compact, non-ASCII kept
    assert "hash" not in sm.xfer_unpack(sm.xfer_pack({"fileType": "SerumPreset"}, patch))[0]
    assert sm.xfer_unpack(_xfer({"a": 1}, {"k": [1, 2]})) == ({"a": 1}, {"k": [1, 2]})


@pytest.mark.parametrize("blob,message", [
    (b"nope", "not an XferJson"),
    (None, "unknown XferJson payload kind 1"),
    (b"XferJson\x00" + struct.pack("<Q", 2) + b"{}" + struct.pack("<II", 256 * 1024 * 1024 + 1, 2),
     "claims 268435457 bytes, more than 268435456"),
])
def test_xfer_refusals(blob, message):
    with pytest.raises(ValueError, match=message):
        sm.xfer_unpack(blob if blob is not None else _xfer({}, {}, kind=1))


def test_juce_base64():
    assert sm.juce_b64encode(bytes([1, 2, 3])).startswith("3.")
    assert len(sm.juce_b64encode(bytes([1, 2, 3]))) == 6
    for data in (b"", b"\x00", bytes(range(256)), b"\xff\xfe"):
        assert sm.juce_b64decode(sm.juce_b64encode(data)) == data
    assert sm.juce_b64decode("2." + sm.juce_b64encode(b"abc")[2:]) == b"ab"  # stops at the stated count
    for block in ("4." + sm.juce_b64encode(b"abc")[2:], "999999999999.AB", "1."):
        with pytest.raises(ValueError, match="claims .* bytes but its text holds at most"):
            sm.juce_b64decode(block)


XML = '<?xml version="1.0"?>\n<VST3PluginState><IComponent>%s</IComponent><IEditController/></VST3PluginState>'


@pytest.mark.parametrize("writer", ["length with the NUL", "NUL after the length"])
def test_vc2_chunks_of_both_writers(writer):
    comp = b"component bytes"
    xml = (XML % sm.juce_b64encode(comp)).encode()
    if writer == "length with the NUL":
        state = b"VC2!" + struct.pack("<I", len(xml) + 1) + xml + b"\x00"
    else:
        state = b"VC2!" + struct.pack("<I", len(xml)) + xml + b"\x00"
    text, back = sm.juce_state_split(state)
    assert back == comp and text.endswith("</VST3PluginState>")
    joined = sm.juce_state_join(text, b"other")
    assert sm.juce_state_split(joined)[1] == b"other"
    assert struct.unpack("<I", joined[4:8])[0] == len(joined) - 8 and joined.endswith(b"\x00")


@pytest.mark.parametrize("state,message", [
    (b"XXXX\x00\x00\x00\x00", "not a JUCE plugin state"),
    (b"VC2!" + struct.pack("<I", 5) + b"<a/>\x00", "no IComponent in the plugin state"),
])
def test_vc2_refusals(state, message):
    with pytest.raises(ValueError, match=message):
        sm.juce_state_split(state)
