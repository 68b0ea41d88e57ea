"""Programs for the log-shipping scenarios: containers of the test image under fresh ids,
removed afterwards together with their positions files."""
import os
import uuid

import world

POSITIONS = "/opt/corvane/programs/log_positions"


def fresh_program(prefix):
    """Yields a new program id; afterwards its container and positions file are removed
    (for a pytest fixture: `yield from fresh_program("e2e-x")`)."""
    pid = f"{prefix}-{uuid.uuid4().hex[:10]}"
    try:
        yield pid
    finally:
        world.remove_containers([pid])
        try:
            os.remove(f"{POSITIONS}/{pid}.json")
        except FileNotFoundError:
            pass


def run_container(name, command, *extra):
    """Starts a container of the test image named `name` running `sh -c command`."""
    world.docker("run", "-d", "--name", name, *extra, world.runner_image(), "sh", "-c", command)
