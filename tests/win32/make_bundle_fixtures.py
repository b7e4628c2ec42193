"""Writes the signed bundle fixtures of the Windows tests: the bundle the POSIX
tests call V1, its raw r||s signature by the build's test key (made with the
openssl program), and a signature of the same bundle by another key.

usage: make_bundle_fixtures.py PRIVATE_KEY_PEM OUTPUT_FOLDER"""
import os
import struct
import subprocess
import sys
import tempfile

V1 = [("manifest.json", b'{"id": "demo", "version": "1"}'),
      ("extension.py", b"v1"),
      ("data/old-only.txt", b"old")]


def write_bundle(files):
    out = b"PFLX1\0\0\0" + struct.pack("<I", len(files))
    for path, data in files:
        name = path.encode()
        out += struct.pack("<H", len(name)) + name + struct.pack("<I", len(data)) + data
    return out


def der_integer(der, at):
    assert der[at] == 0x02
    length = der[at + 1]
    value = der[at + 2:at + 2 + length]
    return int.from_bytes(value, "big"), at + 2 + length


def raw_signature(der):
    """The DER SEQUENCE of r and s as 32-byte r then 32-byte s."""
    assert der[0] == 0x30
    at = 3 if der[1] & 0x80 else 2
    r, at = der_integer(der, at)
    s, _ = der_integer(der, at)
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def sign(bundle_path, key_path):
    der = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key_path, bundle_path],
                         check=True, capture_output=True).stdout
    return raw_signature(der)


def main():
    key, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    bundle_path = os.path.join(out, "demo.pflx")
    with open(bundle_path, "wb") as f:
        f.write(write_bundle(V1))
    with open(os.path.join(out, "demo.sig"), "wb") as f:
        f.write(sign(bundle_path, key))
    with tempfile.TemporaryDirectory() as tmp:
        other = os.path.join(tmp, "other.pem")
        subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", other],
                       check=True, capture_output=True)
        with open(os.path.join(out, "other-key.sig"), "wb") as f:
            f.write(sign(bundle_path, other))


if __name__ == "__main__":
    main()
