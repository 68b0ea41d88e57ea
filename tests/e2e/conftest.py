import signal
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "cloud"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "world"))

import agent_process  # noqa: E402
from agent_process import make_workdir, remove_workdir  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line("markers", "cannot_run(why): needed under CI=true but not possible here (fails)")


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    agent_process.STARTED.clear()
    mark = item.get_closest_marker("cannot_run")
    if mark is not None:
        pytest.fail(f"CI=true and this scenario cannot run here: {mark.args[0]}", pytrace=False)


# Signals that mean an agent crashed (the tests themselves stop agents with SIGKILL).
CRASH_SIGNALS = {-signal.SIGSEGV, -signal.SIGABRT, -signal.SIGBUS, -signal.SIGFPE, -signal.SIGILL}


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A test during which an agent crashed fails, whatever it checked; a failing test's
    report ends with the last log lines of every agent it started."""
    outcome = yield
    report = outcome.get_result()
    if report.when == "call" and report.passed:
        crashed = [a for a in agent_process.STARTED if a.proc is not None and a.proc.poll() in CRASH_SIGNALS]
        if crashed:
            report.outcome = "failed"
            report.longrepr = f"an agent crashed (signal {-crashed[0].proc.returncode})"
    if report.failed:
        for i, agent in enumerate(agent_process.STARTED):
            report.sections.append((f"agent {i + 1} log (last lines)", agent.tail()))


@pytest.fixture
def workdir():
    d = make_workdir()
    yield d
    remove_workdir(d)


@pytest.fixture
def cloud(tmp_path):
    from cloud_client import CloudDouble

    with CloudDouble().start(tmp_path) as c:
        yield c


@pytest.fixture
def online_agent(workdir, cloud):
    """An agent configured for the cloud double, started; yields (agent, cloud)."""
    from agent_process import Agent, write_config

    write_config(workdir, "agent_id: agent-1\nagent_secret: secret-1\ndevice_name: Test Device\n")
    agent = Agent(workdir, env=cloud.agent_env()).start()
    try:
        yield agent
    finally:
        agent.stop()
