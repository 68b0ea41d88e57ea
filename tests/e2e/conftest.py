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
