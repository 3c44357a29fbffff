#!/usr/bin/env python3
"""Writes a payload blob's files into a folder, so that another installer can pack the very same
bytes: an xz stream of the magic "QORAPAY1", a 32-bit little-endian manifest length, the JSON
manifest, then every file's bytes in manifest order. Refuses any path that would leave the folder."""
import json
import lzma
import os
import struct
import sys


def main() -> int:
    if len(sys.argv) != 3:
        print("usage: unpack_payload.py <blob.xz> <folder>", file=sys.stderr)
        return 2
    blob, folder = sys.argv[1], sys.argv[2]
    with lzma.open(blob, "rb") as stream:
        head = stream.read(12)
        if len(head) != 12 or head[:8] != b"QORAPAY1":
            print(f"{blob}: not a payload", file=sys.stderr)
            return 1
        (length,) = struct.unpack("<I", head[8:])
        manifest = json.loads(stream.read(length))
        root = os.path.realpath(folder)
        for entry in manifest["files"]:
            parts = entry["path"].replace("\\", "/").split("/")
            if any(p in ("", ".", "..") or ":" in p for p in parts):
                print(f"unsafe path in the payload: {entry['path']}", file=sys.stderr)
                return 1
            target = os.path.join(root, *parts)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            left = entry["size"]
            with open(target, "wb") as out:
                while left > 0:
                    data = stream.read(min(left, 1 << 20))
                    if not data:
                        print(f"{blob}: ends inside {entry['path']}", file=sys.stderr)
                        return 1
                    out.write(data)
                    left -= len(data)
        if stream.read(1):
            print(f"{blob}: data after the last file", file=sys.stderr)
            return 1
    print(f"{len(manifest['files'])} files of version {manifest['version']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
