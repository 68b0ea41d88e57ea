#!/usr/bin/python3
"""Where a process's resident memory sits, from /proc/PID/smaps (or a saved copy of it).
Prints figures only.

    bench/runtime/smaps_breakdown.py PID|SMAPS_FILE [--binary PATH] [--malloc]

Groups every mapping's resident size (and its anonymous part) by what it holds:
  our binary      text / read-only data / data+bss of the agent's own executable
  library NAME    each shared library's mappings together (text, data, relocated data)
  heap            the main malloc arena ([heap], grown with brk)
  malloc arenas   the per-thread arenas (64 MiB-aligned regions: a used part and a reserve)
  thread stacks   anonymous regions right after a one-page guard (pthread stacks)
  main stack      [stack]
  other anonymous the rest: large malloc blocks (mmap), loader data, vdso/vvar
With --malloc and a live PID, also prints glibc's malloc_info (arenas: in use, free,
mmapped), taken through gdb (the process is stopped for a moment).
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
from collections import defaultdict
from pathlib import Path

HEADER = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S{4}) \S+ \S+ \d+\s*(.*)$")
ARENA_ALIGN = 64 << 20


def parse(text):
    maps = []
    cur = None
    for line in text.splitlines():
        m = HEADER.match(line)
        if m:
            cur = {"start": int(m.group(1), 16), "end": int(m.group(2), 16), "perms": m.group(3),
                   "path": m.group(4).strip(), "Rss": 0, "Anonymous": 0, "Private_Dirty": 0}
            maps.append(cur)
            continue
        if cur is None:
            continue
        key, _, rest = line.partition(":")
        if key in ("Rss", "Anonymous", "Private_Dirty", "Pss"):
            cur[key] = int(rest.split()[0])
    return maps


def classify(maps, binary):
    groups = defaultdict(lambda: [0, 0, 0])  # rss kB, anonymous kB, mappings
    for i, m in enumerate(maps):
        path, perms = m["path"], m["perms"]
        if binary and path == binary or (not binary and path.endswith("/corvane-agent")):
            kind = {"r-x": "text", "r--": "read-only data", "rw-": "data"}.get(perms[:3], perms)
            name = f"our binary: {kind}"
        elif path.startswith("/"):
            name = f"library {os.path.basename(path)}"
        elif path == "[heap]":
            name = "heap (main arena)"
        elif path == "[stack]":
            name = "main stack"
        elif path.startswith("["):
            name = f"other: {path}"
        else:
            prev = maps[i - 1] if i > 0 else None
            nxt = maps[i + 1] if i + 1 < len(maps) else None
            if m["start"] % ARENA_ALIGN == 0 and (
                    m["end"] - m["start"] == ARENA_ALIGN
                    or (nxt and nxt["start"] == m["end"] and nxt["perms"].startswith("---")
                        and nxt["end"] - m["start"] == ARENA_ALIGN)):
                name = "malloc arenas (per thread)"
            elif perms.startswith("---"):
                name = "reserves and guards (never resident)"
            elif (prev and prev["end"] == m["start"] and prev["perms"].startswith("---")
                  and prev["end"] - prev["start"] <= 64 << 10 and not prev["path"]):
                name = "thread stacks"
            else:
                name = "other anonymous (mmapped blocks, loader)"
        g = groups[name]
        g[0] += m["Rss"]
        g[1] += m["Anonymous"]
        g[2] += 1
    return groups


def malloc_info(pid):
    with tempfile.NamedTemporaryFile(prefix="malloc-info-", suffix=".xml", delete=False) as f:
        out = f.name
    os.chmod(out, 0o666)
    cmd = ["gdb", "-p", str(pid), "-batch", "-nx",
           "-ex", f'set $f = (void*) fopen("{out}", "w")',
           "-ex", "call (int) malloc_info(0, $f)",
           "-ex", "call (int) fclose($f)"]
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60, check=False)
    text = Path(out).read_text()
    os.unlink(out)
    return text


def summarise_malloc(xml):
    arenas = re.findall(r'<heap nr="(\d+)">(.*?)</heap>', xml, re.S)
    print("\nmalloc arenas (glibc malloc_info):")
    for nr, body in arenas:
        def total(kind):
            m = re.search(rf'<total type="{kind}" count="\d+" size="(\d+)"/>', body)
            return int(m.group(1)) if m else 0
        sys_cur = re.search(r'<system type="current" size="(\d+)"/>', body)
        print(f"  arena {nr}: system {int(sys_cur.group(1)) / 1024 if sys_cur else 0:8.0f} kB,"
              f" free in fastbins {total('fast') / 1024:6.0f} kB, free in bins {total('rest') / 1024:8.0f} kB")
    tail = xml.rsplit("</heap>", 1)[-1]
    for kind in ("fast", "rest", "mmap"):
        m = re.search(rf'<total type="{kind}" count="(\d+)" size="(\d+)"/>', tail)
        if m:
            print(f"  all arenas, {kind}: {m.group(1)} blocks, {int(m.group(2)) / 1024:.0f} kB")
    m = re.search(r'<system type="current" size="(\d+)"/>', tail)
    if m:
        print(f"  all arenas, from the system: {int(m.group(1)) / 1024:.0f} kB")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("source", help="a PID or a saved smaps file")
    ap.add_argument("--binary", help="path of the agent's executable as it appears in the maps")
    ap.add_argument("--malloc", action="store_true", help="also print malloc_info (live PID only)")
    args = ap.parse_args()
    live = args.source.isdigit()
    text = Path(f"/proc/{args.source}/smaps" if live else args.source).read_text()
    maps = parse(text)
    binary = args.binary
    if live and not binary:
        binary = os.readlink(f"/proc/{args.source}/exe")
    groups = classify(maps, binary)
    total_rss = sum(g[0] for g in groups.values())
    total_anon = sum(g[1] for g in groups.values())
    print(f"{'where':44s} {'resident kB':>12s} {'anonymous kB':>13s} {'maps':>5s}")
    for name, (rss, anon, n) in sorted(groups.items(), key=lambda kv: -kv[1][0]):
        if rss == 0 and anon == 0:
            continue
        print(f"{name:44s} {rss:12d} {anon:13d} {n:5d}")
    print(f"{'total':44s} {total_rss:12d} {total_anon:13d}   ({total_rss / 1024:.1f} MiB,"
          f" file-backed {(total_rss - total_anon) / 1024:.1f} MiB)")
    if args.malloc and live:
        summarise_malloc(malloc_info(int(args.source)))


if __name__ == "__main__":
    main()
