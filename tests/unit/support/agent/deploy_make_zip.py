"""Writes a ZIP fixture for the bundle tests.

    deploy_make_zip.py OUT SPEC.json

SPEC is a JSON object {"entries": [...], "reverse_central_directory": bool}; each entry is
{"name", "data_b64" | "size", "method": "stored"|"deflate"|"bzip2"|"zstd", "directory", "encrypted"}.
zstd entries (method 93) are compressed with the zstd command-line tool, since zipfile
cannot write them; "encrypted" sets general-purpose flag bit 0 on the entry. Archives without
zstd, encrypted entries or a reordered central directory are written by zipfile itself.
"""
import base64
import json
import struct
import subprocess
import sys
import zipfile
import zlib

METHODS = {"stored": zipfile.ZIP_STORED, "deflate": zipfile.ZIP_DEFLATED, "bzip2": zipfile.ZIP_BZIP2}
ZSTD = 93


def entry_bytes(e):
    if e.get("size") is not None:
        return b"\0" * int(e["size"])
    return base64.b64decode(e.get("data_b64", ""))


def build(entries):
    """Local records and central records, written by hand so that any method works."""
    local, central = [], []
    offset = 0
    for e in entries:
        name = e["name"].encode("utf-8")
        data = b"" if e.get("directory") else entry_bytes(e)
        method_name = e.get("method", "deflate")
        if e.get("directory"):
            method, payload = zipfile.ZIP_STORED, b""
        elif method_name == "zstd":
            method = ZSTD
            payload = subprocess.run(["zstd", "-q", "-c", "-3"], input=data, stdout=subprocess.PIPE,
                                     check=True).stdout
        elif method_name == "deflate":
            method = zipfile.ZIP_DEFLATED
            c = zlib.compressobj(6, zlib.DEFLATED, -15)
            payload = c.compress(data) + c.flush()
        elif method_name == "bzip2":
            import bz2
            method, payload = zipfile.ZIP_BZIP2, bz2.compress(data)
        else:
            method, payload = zipfile.ZIP_STORED, data
        crc = zlib.crc32(data) & 0xFFFFFFFF
        flags = 0x800  # names are UTF-8
        if e.get("encrypted"):
            flags |= 0x1
        version = 63 if method == ZSTD else (46 if method == zipfile.ZIP_BZIP2 else 20)
        ext_attr = (0o40755 << 16) | 0x10 if e.get("directory") else (0o100644 << 16)
        hdr = struct.pack("<IHHHHHIIIHH", 0x04034B50, version, flags, method, 0, 0x21,
                          crc, len(payload), len(data), len(name), 0)
        local.append(hdr + name + payload)
        central.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | version, version, flags,
                                   method, 0, 0x21, crc, len(payload), len(data), len(name), 0, 0, 0, 0,
                                   ext_attr, offset) + name)
        offset += len(hdr) + len(name) + len(payload)
    return local, central, offset


def write_with_zipfile(out, entries):
    """The ordinary case: Python's own ZIP writer (large entries streamed in 1 MiB steps)."""
    with zipfile.ZipFile(out, "w") as z:
        for e in entries:
            if e.get("directory"):
                z.writestr(e["name"], b"")  # a name ending in "/" is a directory entry
                continue
            info = zipfile.ZipInfo(e["name"], date_time=(2024, 1, 2, 3, 4, 6))
            info.compress_type = METHODS[e.get("method", "deflate")]
            info.external_attr = 0o100755 << 16  # recorded as executable: must not be applied
            if e.get("size") is not None:
                left = int(e["size"])
                chunk = b"\0" * (1 << 20)
                with z.open(info, "w", force_zip64=left >= (1 << 31)) as w:
                    while left > 0:
                        w.write(chunk[:min(left, len(chunk))])
                        left -= min(left, len(chunk))
            else:
                z.writestr(info, entry_bytes(e))


def main():
    out, spec_path = sys.argv[1], sys.argv[2]
    with open(spec_path) as f:
        spec = json.load(f)
    entries = spec["entries"]
    special = spec.get("reverse_central_directory") or any(
        e.get("method") == "zstd" or e.get("encrypted") for e in entries)
    if not special:
        write_with_zipfile(out, entries)
        return
    local, central, cd_offset = build(entries)
    if spec.get("reverse_central_directory"):
        central = list(reversed(central))
    cd = b"".join(central)
    eocd = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(central), len(central), len(cd), cd_offset, 0)
    with open(out, "wb") as f:
        f.write(b"".join(local) + cd + eocd)


if __name__ == "__main__":
    main()
