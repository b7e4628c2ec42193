"""Development stand-in for safetensors: reads and writes the format's files.

A file is an 8-byte little-endian header length, a JSON header naming each tensor's
dtype, shape and byte range, then the raw little-endian bytes.
"""

import json
import struct

import numpy as np

__version__ = "0.7.0"

DTYPES = {"F32": np.float32, "F64": np.float64, "F16": np.float16, "I64": np.int64, "I32": np.int32,
          "I16": np.int16, "I8": np.int8, "U8": np.uint8, "BOOL": np.bool_}
NAMES = {np.dtype(v).str: k for k, v in DTYPES.items()}


class SafetensorError(Exception):
    pass


def serialize(arrays, metadata=None):
    header, chunks, at = {}, [], 0
    if metadata:
        header["__metadata__"] = {str(k): str(v) for k, v in metadata.items()}
    for name in sorted(arrays):
        a = np.ascontiguousarray(arrays[name])
        key = NAMES.get(a.dtype.newbyteorder("<").str)
        if key is None:
            raise SafetensorError("unsupported dtype %s for %s" % (a.dtype, name))
        raw = a.astype(a.dtype.newbyteorder("<"), copy=False).tobytes()
        header[name] = {"dtype": key, "shape": list(a.shape), "data_offsets": [at, at + len(raw)]}
        chunks.append(raw)
        at += len(raw)
    text = json.dumps(header, separators=(",", ":")).encode("utf-8")
    text += b" " * (-len(text) % 8)
    return struct.pack("<Q", len(text)) + text + b"".join(chunks)


def deserialize(data):
    if len(data) < 8:
        raise SafetensorError("file too small to hold a safetensors header")
    (n,) = struct.unpack("<Q", data[:8])
    if n > len(data) - 8:
        raise SafetensorError("header length %d past the end of the file" % n)
    header = json.loads(data[8:8 + n].decode("utf-8"))
    body = data[8 + n:]
    meta = header.pop("__metadata__", None)
    out = {}
    for name, info in header.items():
        a, b = info["data_offsets"]
        if not 0 <= a <= b <= len(body):
            raise SafetensorError("tensor %s lies outside the file" % name)
        out[name] = np.frombuffer(body[a:b], dtype=np.dtype(DTYPES[info["dtype"]]).newbyteorder("<")) \
            .reshape(info["shape"]).copy()
    return out, meta
