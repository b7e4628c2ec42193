"""Serum 2's component state as the simulated plugin writes and reads it: an
XferJson container (magic, metadata JSON, payload size and kind 2, one zstd
frame of the patch as CBOR), made with python3-cbor2 and python3-zstandard so
that the bridge's own readers and writers are judged by other code."""

import hashlib
import json
import struct

import cbor2
import zstandard

MAGIC = b"XferJson\x00"
KIND = 2

# Where the named parameters live in the patch (plausible, not Xfer's own).
PATHS = {
    "Main Vol": ("Global0", "kParamMasterVolume"),
    "A Octave": ("Oscillator0", "kParamOctave"),
    "A Semi": ("Oscillator0", "kParamCoarsePit"),
    "A Level": ("Oscillator0", "kParamVolume"),
    "Sub Enable": ("SubOscillator", "kParamEnable"),
    "Sub Level": ("SubOscillator", "kParamVolume"),
    "Filter 1 Type": ("VoiceFilter0", "kParamType"),
    "Filter 1 Freq": ("VoiceFilter0", "kParamFreq"),
    "Filter 1 Res": ("VoiceFilter0", "kParamReso"),
    "Env 1 Attack": ("Env0", "kParamAttack"),
    "Env 1 Release": ("Env0", "kParamRelease"),
}


def write(plugin):
    patch = {"version": 2}
    for param in plugin.params:
        where = PATHS.get(param.name)
        if where:
            patch.setdefault(where[0], {"plainParams": {}})["plainParams"][where[1]] = param.value
    payload = cbor2.dumps(patch)
    frame = zstandard.ZstdCompressor(level=3).compress(payload)
    meta = json.dumps({"fileType": "SerumPreset", "presetName": "Init", "presetAuthor": "",
                       "hash": hashlib.md5(frame).hexdigest()}, separators=(",", ":")).encode()
    return MAGIC + struct.pack("<Q", len(meta)) + meta + struct.pack("<II", len(payload), KIND) + frame


def read(plugin, data):
    if not data.startswith(MAGIC):
        raise ValueError("not a Serum 2 state")
    (n,) = struct.unpack_from("<Q", data, 9)
    size, kind = struct.unpack_from("<II", data, 17 + n)
    if kind != KIND:
        raise ValueError("unknown payload kind")
    patch = cbor2.loads(zstandard.ZstdDecompressor().decompress(data[25 + n:], max_output_size=size))
    for param in plugin.params:
        where = PATHS.get(param.name)
        value = patch.get(where[0], {}).get("plainParams", {}).get(where[1]) if where else None
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            param.value = min(1.0, max(0.0, float(value)))
