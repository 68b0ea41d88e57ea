"""Command line and start-up of the real binary."""
import re
import subprocess
import time

from agent_process import AGENT_BIN, AGENT_VERSION, Agent, LINE_RE, write_config


def run(args, cwd, **kw):
    return subprocess.run([AGENT_BIN, *args], cwd=cwd, capture_output=True, timeout=30, **kw)


def test_version_prints_exactly_and_touches_nothing(workdir):
    for cmd in ("version", "v"):
        r = run([cmd], workdir, env={"LOG_FILTER_LEVEL": "trace"})
        assert r.returncode == 0
        assert r.stdout == f"{AGENT_VERSION}\n".encode()
        assert r.stderr == b""
    assert list(workdir.iterdir()) == []


def test_help_and_bad_command_line(workdir):
    r = run(["--help"], workdir)
    assert r.returncode == 0
    out = r.stdout.decode()
    for text in ("Corvane Agent", "Remote management agent for the Corvane service", "start", "Starts the agent",
                 "version", "Returns the current version"):
        assert text in out
    for bad in (["bogus"], ["--bogus"], ["start", "extra"]):
        r = run(bad, workdir)
        assert r.returncode != 0, bad
        assert r.stderr.strip(), bad


def test_missing_config_is_one_fatal_line(workdir):
    for args in ([], ["start"], ["s"]):
        r = run(args, workdir)
        assert r.returncode == 1
        lines = r.stderr.decode().splitlines()
        assert len(lines) == 1, lines
        m = LINE_RE.match(lines[0])
        assert m and m.group(2) == "ERROR"
        assert m.group(3) == "Error: CVN-E10007 - The configuration YAML file is malformed or missing."


def test_malformed_config_is_fatal(workdir):
    for text in ("agent_id: [broken\n", "- a list\n", "plain text\n"):
        write_config(workdir, text)
        r = run(["start"], workdir)
        assert r.returncode == 1, text
        assert r.stderr.decode().endswith(
            "ERROR: Error: CVN-E10007 - The configuration YAML file is malformed or missing.\n")


def test_start_logs_version_and_keeps_running(workdir):
    write_config(workdir, "agent_id: a\nagent_secret: b\n")
    with Agent(workdir, env={"LOG_FILTER_LEVEL": "info"}) as agent:
        agent.wait_for(r"^Agent version 1\.0\.15$", timeout=30)
        first = agent.messages()
        assert "Parameter 'c2c_reconnect_time' set to 4 seconds" in first
        assert first.index("Parameter 'c2c_reconnect_time' set to 4 seconds") < first.index(f"Agent version {AGENT_VERSION}")
        time.sleep(2)
        assert agent.alive()
        for line in agent.lines:
            assert LINE_RE.match(line), line
