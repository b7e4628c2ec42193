
# ---------------------------------------------------------------------------
# Plugin state formats: FL's wrapper state of a hosted plugin and its VST3
# sections, Serum 2's XferJson patch container and the CBOR it carries.

import struct

PLUGIN_STATE_TAG = 0x35
WRAPPER_HEAD = 12
VST3_FORM = 1
XFER_MAGIC = b"XferJson\x00"
XFER_KIND = 2
XFER_MAX_PAYLOAD = 256 * 1024 * 1024


def _tlv_parse(blob, off=0):
    """[[tag, bytes]] from off while at least 12 bytes remain; a section that
    runs past the end yields what is there."""
    out = []
    while len(blob) - off >= 12:
        tag, size = struct.unpack_from("<IQ", blob, off)
        out.append([tag, bytes(blob[off + 12:off + 12 + size])])
        off += 12 + size
    return out


def _tlv_whole(blob, off):
    """The sections when they account for every byte, else a refusal:
    nothing truncated may be loaded into a plugin."""
    sections, at = [], off
    while at < len(blob):
        if len(blob) - at < 12:
            raise ValueError("the plugin state ends inside a section head (%d stray bytes)"
                             % (len(blob) - at))
        tag, size = struct.unpack_from("<IQ", blob, at)
        if size > len(blob) - at - 12:
            raise ValueError("plugin state section 0x%x claims %d bytes but only %d are there"
                             % (tag, size, len(blob) - at - 12))
        sections.append([tag, bytes(blob[at + 12:at + 12 + size])])
        at += 12 + size
    return sections


def _tlv_pack(head, sections):
    return struct.pack("<I", head) + b"".join(
        struct.pack("<IQ", tag, len(data)) + bytes(data) for tag, data in sections)


def plugin_state_blob(index, slot=-1):
    _check_slot(index, slot)
    return bytes(_native().plugin_state_get(index, slot))


def plugin_state_raw(channel, slot=-1):
    blob = plugin_state_blob(channel, slot)
    for tag, data in _tlv_whole(blob, 4):
        if tag == PLUGIN_STATE_TAG:
            return data
    raise ValueError("no plugin state section in the wrapper state")


def plugin_state_sections(channel, slot=-1):
    data = plugin_state_raw(channel, slot)
    if len(data) < 4 or struct.unpack_from("<I", data)[0] != VST3_FORM:
        raise ValueError("not a VST3 plugin state (VST2? use plugin_state_raw)")
    return _tlv_whole(data, 4)


def plugin_state_load(channel, sections, slot=-1):
    _check_slot(channel, slot)
    return _native().plugin_state_set(channel, _tlv_pack(VST3_FORM, sections), 2, slot)


def plugin_state_load_raw(channel, data, slot=-1):
    _check_slot(channel, slot)
    return _native().plugin_state_set(channel, bytes(data), 2, slot)


def _name_fits(name, patterns):
    for p in patterns:
        if name == p or (p.endswith("*") and name.startswith(p[:-1])):
            return True
    return False


def find_plugins(names):
    found = []
    for track in range(mixer.trackCount()):
        for slot in range(10):
            if plugins.isValid(track, slot):
                name = plugins.getPluginName(track, slot)
                if _name_fits(name, names):
                    found.append((track, slot, name))
    for ch in range(_channel_count()):
        if plugins.isValid(ch, -1, True):
            name = plugins.getPluginName(ch, -1, False, True)
            if _name_fits(name, names):
                found.append((ch, -1, name))
    return found


def _section_view(tag, data, hex_tag):
    head = data[:24]
    return {"tag": ("0x%x" % tag) if hex_tag else tag, "bytes": len(data), "head": head.hex(),
            "text": "".join(chr(b) if 32 <= b <= 126 else "." for b in head)}


def cmd_plugin_state(args):
    if args.get("track") is not None:
        index, slot = _int(args, "track"), _int(args, "slot", 0, 9, 0)
    else:
        index, slot = _int(args, "channel"), -1
    _check_plugin(index, slot)
    blob = plugin_state_blob(index, slot)
    outer = _tlv_parse(blob, 4)
    reply = {"index": index, "slot": slot,
             "wrapper": [_section_view(t, d, True) for t, d in outer]}
    for tag, data in outer:
        if tag == PLUGIN_STATE_TAG:
            reply["plugin_state_head"] = (data if args.get("full") else data[:64]).hex()
            reply["plugin_state"] = [_section_view(t, d, False) for t, d in _tlv_parse(data, 4)]
            break
    return reply


def _jsonable(o):
    if isinstance(o, (bytes, bytearray)):
        return "<%d bytes>" % len(o)
    if isinstance(o, dict):
        return {k: _jsonable(v) for k, v in o.items()}
    if isinstance(o, (list, tuple)):
        return [_jsonable(v) for v in o]
    return o


def _path_set(patch, path, value):
    keys = str(path).split(".")
    node = patch
    for key in keys[:-1]:
        if isinstance(node, list):
            node = node[int(key)]
            continue
        child = node.get(key)
        if not isinstance(child, (dict, list)):
            child = node[key] = {}
        node = child
    last = keys[-1]
    if isinstance(node, list):
        node[int(last)] = value
    elif value is None:
        node.pop(last, None)
    else:
        node[last] = value
    return patch


# --- CBOR, the subset Serum 2's patches use ------------------------------------

def _cbor_head(data, at):
    if at >= len(data):
        raise ValueError("the CBOR data ends early")
    first = data[at]
    major, info = first >> 5, first & 0x1F
    at += 1
    if info < 24:
        return major, info, at, info
    if info == 31:
        raise ValueError("indefinite CBOR lengths are not supported")
    widths = {24: 1, 25: 2, 26: 4, 27: 8}
    if info not in widths:
        raise ValueError("malformed CBOR head 0x%02x" % first)
    n = widths[info]
    if at + n > len(data):
        raise ValueError("the CBOR data ends early")
    return major, int.from_bytes(data[at:at + n], "big"), at + n, info


def _cbor_item(data, at, depth=0):
    if depth > 500:
        raise ValueError("CBOR nested too deeply")
    major, value, at, info = _cbor_head(data, at)
    if major == 0:
        return value, at
    if major == 1:
        return -1 - value, at
    if major in (2, 3):
        if value > len(data) - at:
            raise ValueError("a CBOR string runs past the data")
        raw = bytes(data[at:at + value])
        return (raw if major == 2 else raw.decode("utf-8")), at + value
    if major == 4:
        if value > len(data) - at:
            raise ValueError("a CBOR array is longer than its data")
        out = []
        for _ in range(value):
            item, at = _cbor_item(data, at, depth + 1)
            out.append(item)
        return out, at
    if major == 5:
        if value > len(data) - at:
            raise ValueError("a CBOR map is longer than its data")
        out = {}
        for _ in range(value):
            key, at = _cbor_item(data, at, depth + 1)
            item, at = _cbor_item(data, at, depth + 1)
            out[key] = item
        return out, at
    if major == 6:
        return _cbor_item(data, at, depth + 1)
    if info == 25:
        return struct.unpack(">e", value.to_bytes(2, "big"))[0], at
    if info == 26:
        return struct.unpack(">f", value.to_bytes(4, "big"))[0], at
    if info == 27:
        return struct.unpack(">d", value.to_bytes(8, "big"))[0], at
    simple = {20: False, 21: True, 22: None, 23: None}
    if value in simple and info < 24:
        return simple[value], at
    raise ValueError("unsupported CBOR simple value %d" % value)


def cbor_decode(data):
    item, at = _cbor_item(bytes(data), 0)
    if at != len(data):
        raise ValueError("%d bytes after the CBOR item" % (len(data) - at))
    return item


def _cbor_put(major, value):
    if value < 24:
        return bytes([(major << 5) | value])
    for info, n in ((24, 1), (25, 2), (26, 4), (27, 8)):
        if value < 1 << (8 * n):
            return bytes([(major << 5) | info]) + value.to_bytes(n, "big")
    raise ValueError("cannot encode an integer this large as CBOR")


def cbor_encode(o):
    if o is False:
        return b"\xf4"
    if o is True:
        return b"\xf5"
    if o is None:
        return b"\xf6"
    if isinstance(o, int):
        return _cbor_put(0, o) if o >= 0 else _cbor_put(1, -1 - o)
    if isinstance(o, float):
        single = struct.pack(">f", o) if (math.isnan(o) or math.isinf(o) or abs(o) < 3.4e38) \
            else None
        if single is not None and (math.isnan(o) or struct.unpack(">f", single)[0] == o):
            return b"\xfa" + single
        return b"\xfb" + struct.pack(">d", o)
    if isinstance(o, str):
        raw = o.encode("utf-8")
        return _cbor_put(3, len(raw)) + raw
    if isinstance(o, (bytes, bytearray)):
        return _cbor_put(2, len(o)) + bytes(o)
    if isinstance(o, (list, tuple)):
        return _cbor_put(4, len(o)) + b"".join(cbor_encode(v) for v in o)
    if isinstance(o, dict):
        return _cbor_put(5, len(o)) + b"".join(cbor_encode(k) + cbor_encode(v)
                                                 for k, v in o.items())
    raise ValueError("cannot encode %s as CBOR" % type(o).__name__)


# --- XferJson -------------------------------------------------------------------

def xfer_unpack(blob):
    blob = bytes(blob)
    if not blob.startswith(XFER_MAGIC) or len(blob) < 17:
        raise ValueError("not an XferJson (Serum 2) blob")
    (n,) = struct.unpack_from("<Q", blob, 9)
    if n > len(blob) - 25:
        raise ValueError("the XferJson metadata runs past the blob")
    meta = json.loads(blob[17:17 + n].decode("utf-8"))
    size, kind = struct.unpack_from("<II", blob, 17 + n)
    if kind != XFER_KIND:
        raise ValueError("unknown XferJson payload kind %d" % kind)
    if size > XFER_MAX_PAYLOAD:
        raise ValueError("the XferJson payload claims %d bytes, more than %d"
                         % (size, XFER_MAX_PAYLOAD))
    payload = _native().zstd_decompress(blob[25 + n:])
    if payload is None:
        raise ValueError("the XferJson payload is not a zstd frame")
    if len(payload) != size:
        raise ValueError("the XferJson payload holds %d bytes, its head says %d"
                         % (len(payload), size))
    return meta, cbor_decode(payload)


def xfer_pack(meta, patch, level=3):
    import hashlib
    payload = cbor_encode(patch)
    frame = bytes(_native().zstd_compress(payload, level))
    meta = dict(meta)
    if "hash" in meta:
        meta["hash"] = hashlib.md5(frame).hexdigest()
    text = json.dumps(meta, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    return (XFER_MAGIC + struct.pack("<Q", len(text)) + text
            + struct.pack("<II", len(payload), XFER_KIND) + frame)
