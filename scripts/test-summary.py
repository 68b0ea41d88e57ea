#!/usr/bin/env python3
"""Counts and prints what ./test.sh ran: one row per phase, then the closing line CI reads.

    scripts/test-summary.py count KIND LOG [JUNIT...]   -> "passed failed skipped" of one phase
    scripts/test-summary.py table ROWS                   -> the table and the closing line

KIND says where a phase's tests are counted:
  ctest    CTest's JUnit files: one test per entry, except that an end-to-end entry (pytest)
           counts its pytest cases from the summary line it printed ("3 passed, 1 skipped in
           2.1s"); an entry without such a line counts once, as CTest saw it.
  fuzz     scripts/fuzz.sh's lines "<target> ok ..." / "<target> FAIL ..." / "<target>: no such target"
  checks   "ok   - ..." / "FAIL - ..." lines (tests/package/test_package.sh, scripts/check-arm64.sh)
  none     no tests
Kinds may be joined with "+" (check-arm64.sh has CTest entries and checks).

ROWS holds one tab-separated line per phase: name, seconds, exit status, passed, failed, skipped,
and optionally the CPU seconds (user + system) of the phase's processes.
A phase that failed without a failing test of its own (a build, a crash before the summary)
counts one failure, so the closing line never reads "0 failed" for a failed run.
"""
import re
import sys
import xml.etree.ElementTree as ET

PYTEST_SUMMARY = re.compile(r"^=*\s*((?:\d+ (?:passed|failed|skipped|errors?|xfailed|xpassed|deselected|warnings?)(?:, )?)+) in [\d.]+s", re.M)


def pytest_counts(text):
    found = PYTEST_SUMMARY.findall(text or "")
    if not found:
        return None
    counts = {}
    for part in found[-1].split(", "):
        n, what = part.split(" ", 1)
        counts[what] = counts.get(what, 0) + int(n)
    passed = counts.get("passed", 0) + counts.get("xfailed", 0)
    failed = counts.get("failed", 0) + counts.get("error", 0) + counts.get("errors", 0) + counts.get("xpassed", 0)
    return passed, failed, counts.get("skipped", 0)


def ctest_counts(junit_files):
    p = f = s = 0
    for path in junit_files:
        try:
            root = ET.parse(path).getroot()
        except (OSError, ET.ParseError):
            f += 1  # the run that should have written it did not finish
            continue
        for case in root.iter("testcase"):
            status = case.get("status", "run")
            failed = status == "fail" or case.find("failure") is not None
            skipped = status in ("notrun", "disabled") or case.find("skipped") is not None
            out = case.findtext("system-out") or ""
            inner = pytest_counts(out) if "pytest" in out or " passed" in out or " failed" in out else None
            if inner and not skipped:
                ip, ifl, isk = inner
                if failed and ifl == 0:
                    ifl = 1  # failed after its cases passed (e.g. a ThreadSanitizer report)
                p, f, s = p + ip, f + ifl, s + isk
            elif failed:
                f += 1
            elif skipped:
                s += 1
            else:
                p += 1
    return p, f, s


def log_counts(kind, log):
    try:
        text = open(log, errors="replace").read()
    except OSError:
        return 0, 0, 0
    if kind == "fuzz":
        ok = len(re.findall(r"^fuzz_\w+\s+ok\b", text, re.M))
        bad = len(re.findall(r"^fuzz_\w+\s+FAIL\b", text, re.M)) + len(re.findall(r"^fuzz_\w+: no such target", text, re.M))
        return ok, bad, 0
    if kind == "checks":
        ok = len(re.findall(r"^\s*ok\s+- ", text, re.M))
        bad = len(re.findall(r"^\s*FAIL\s+- ", text, re.M))
        skipped = len(re.findall(r"^\s*SKIP\s+- ", text, re.M))
        return ok, bad, skipped
    return 0, 0, 0


def count(kinds, log, junit):
    total = [0, 0, 0]
    for kind in kinds.split("+"):
        if kind == "ctest":
            got = ctest_counts(junit)
        else:
            got = log_counts(kind, log)
        total = [a + b for a, b in zip(total, got)]
    print(*total)


def fmt_time(seconds):
    m, s = divmod(int(seconds), 60)
    return f"{m} min {s:02d} s" if m else f"{s} s"


def table(rows_file):
    rows = []
    for line in open(rows_file):
        parts = line.rstrip("\n").split("\t")
        if len(parts) < 6:
            continue
        name, secs, status, p, f, s = parts[:6]
        cpu = parts[6] if len(parts) > 6 and parts[6].isdigit() else ""
        p, f, s, status = int(p), int(f), int(s), int(status)
        if status != 0 and f == 0:
            f = 1
        rows.append((name, int(secs), cpu, status, p, f, s))
    width = max([len(r[0]) for r in rows] + [5])
    print(f"{'phase':<{width}}  {'time':>12}  {'CPU':>12}  {'passed':>6}  {'failed':>6}  {'skipped':>7}  result")
    tp = tf = ts = 0
    for name, secs, cpu, status, p, f, s in rows:
        tp, tf, ts = tp + p, tf + f, ts + s
        result = "ok" if status == 0 and f == 0 else "FAILED"
        cpu_text = fmt_time(int(cpu)) if cpu else "-"
        print(f"{name:<{width}}  {fmt_time(secs):>12}  {cpu_text:>12}  {p:>6}  {f:>6}  {s:>7}  {result}")
    return tp, tf, ts


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "count":
        count(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif len(sys.argv) == 3 and sys.argv[1] == "table":
        tp, tf, ts = table(sys.argv[2])
        print(f"{tp} passed, {tf} failed, {ts} skipped")
    else:
        sys.exit(__doc__)
