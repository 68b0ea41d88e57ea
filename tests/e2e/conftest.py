import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "cloud"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "world"))

from agent_process import make_workdir, remove_workdir  # noqa: E402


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
