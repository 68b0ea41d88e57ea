#!/usr/bin/env python3
"""Checks that the documents say what the code does.

- README.md stays at most 10 KB and lists every CVN-E code of src/parts/errors.cpp;
- every constant named in docs/limits.md exists in src/ with the value given there;
- every test named in docs/departures.md exists.
Prints one line per fault and exits 1 when there is any.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
UNITS = {"B": 1, "KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30,
         "ms": 1, "s": 1000, "min": 60_000, "h": 3_600_000}
CHRONO = {"milliseconds": 1, "seconds": 1000, "minutes": 60_000, "hours": 3_600_000}


def source_text():
    parts = []
    for p in sorted((ROOT / "src").rglob("*")):
        if p.suffix in (".hpp", ".cpp", ".h"):
            parts.append(p.read_text(errors="replace"))
    return "\n".join(parts)


def eval_source(expr):
    """The value of a constant's initialiser: plain arithmetic, chrono types and literals.
    Durations come out in milliseconds, with a flag saying they are durations."""
    e = expr.strip().replace("'", "")
    duration = False
    for name, ms in CHRONO.items():
        if re.search(rf"\b{name}\b", e):
            duration = True
            e = re.sub(rf"(?:std::)?(?:chrono::)?{name}\s*[({{]([^)}}]*)[)}}]", rf"(\1)*{ms}", e)
    m = re.fullmatch(r"(\d+)(ms|s|min|h)", e)
    if m:
        return int(m.group(1)) * UNITS[m.group(2)], True
    e = re.sub(r"(\d+)(?:ull|ul|u|ll|l)\b", r"\1", e, flags=re.I)
    e = re.sub(r"std::uint64_t|std::size_t", "", e)
    if not re.fullmatch(r"[\d\s()*+<>/-]+", e):
        return None, duration
    return eval(e, {"__builtins__": {}}), duration  # digits and operators only


def doc_value(text):
    m = re.fullmatch(r"([\d ]+)\s*(B|KiB|MiB|GiB|ms|s|min|h)?", text.strip())
    if not m:
        return None, False
    n = int(m.group(1).replace(" ", ""))
    unit = m.group(2)
    if unit is None:
        return n, False
    return n * UNITS[unit], unit in ("ms", "s", "min", "h")


def check_limits(src, faults):
    text = (ROOT / "docs/limits.md").read_text()
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 3 or not cells[1].startswith("`"):
            continue
        name = cells[1].strip("`")
        value, is_duration = doc_value(cells[2])
        # `[type] name = value;` or `type name{value};` (the type gives a duration's unit)
        found = re.findall(rf"([\w:]+)?\s+\b{re.escape(name)}\s*(?:=\s*([^;]+);|\{{([^}}]+)\}};)", src)
        if not found:
            faults.append(f"docs/limits.md: {name} is not defined in src/")
            continue
        got = []
        for type_, assigned, braced in found:
            if braced:
                unit = type_.split("::")[-1]
                got.append(eval_source(f"{unit}({braced})" if unit in CHRONO else braced))
            else:
                got.append(eval_source(assigned))
        if value is None or not any(v == value and d == is_duration for v, d in got):
            faults.append(f"docs/limits.md: {name} is {cells[2]} there, but src/ has "
                          + ", ".join((a or b).strip()[:40] for _, a, b in found))


def check_readme(faults):
    readme = (ROOT / "README.md").read_bytes()
    if len(readme) > 10 * 1024:
        faults.append(f"README.md is {len(readme)} bytes (at most 10240)")
    codes = re.findall(r'"(CVN-E\d{5})"', (ROOT / "src/parts/errors.cpp").read_text())
    table = readme.decode()
    for code in codes:
        if not re.search(rf"^\| {code} \|", table, re.M):
            faults.append(f"README.md: {code} is not in the troubleshooting table")


def check_departures(faults):
    text = (ROOT / "docs/departures.md").read_text()
    for file, test in set(re.findall(r"`((?:[\w/]+/)?test_\w+\.py|[\w/]+_test\.cpp)::(\w+)`", text)):
        path = ROOT / "tests/e2e" / file if file.endswith(".py") else ROOT / "tests/unit" / file
        if not path.exists():
            faults.append(f"docs/departures.md: no test file {file}")
        elif not re.search(rf"\b{test}\b", path.read_text()):
            faults.append(f"docs/departures.md: no test {test} in {file}")
    for ref in set(re.findall(r"`([\w/]+(?:_test\.cpp|\.py))`", text)):
        candidates = [ROOT / "tests/e2e" / ref, ROOT / "tests/unit" / ref, ROOT / ref]
        if not any(c.exists() for c in candidates):
            faults.append(f"docs/departures.md: no test file {ref}")


def main():
    faults = []
    check_limits(source_text(), faults)
    check_readme(faults)
    check_departures(faults)
    for f in faults:
        print(f)
    print(f"documents: {'ok' if not faults else f'{len(faults)} faults'}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
