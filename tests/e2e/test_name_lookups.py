"""A name server that never answers: the agent's own calls go on, each lookup ends at the
deadline of its call, and a name that resolves again is used by the next lookup."""
import time

import pytest

import world
from agent_process import Agent, write_config
from name_server import SilentNameServer, resolver_files
from programs import fresh_program, run_container

CONFIG = "agent_id: agent-1\nagent_secret: secret-1\ndevice_name: Test Device\n"
ONLINE = r"^Transitioning from autonomous mode to online mode\.$"
AUTONOMOUS = r"^Transitioning from online mode to autonomous mode\.$"
SILENT_HOST = "channel.silent-dns.test"


@pytest.fixture(scope="module", autouse=True)
def docker_world():
    world.ensure_test_image()


@pytest.fixture
def program():
    yield from fresh_program("e2e-dns")


def test_a_silent_name_server_holds_only_the_lookups_that_need_it(workdir, cloud, program, tmp_path):
    silent_program = program + "-silent"
    silent_channel = f"program-log-channel-{silent_program}"
    channel = f"program-log-channel-{program}"
    # The cloud at its address, so only the one grant below needs a name server.
    env = {**cloud.agent_env(), "CORVANE_API_URL": cloud.api_url.replace("localhost", "127.0.0.1"),
           "CORVANE_QUEUE_URL": cloud.queue_url.replace("localhost", "127.0.0.1")}
    cloud.set_programs([{"id": program, "name": program, "hardRealtime": False}])
    shipped = cloud.program_grant(program, scheme="ws")
    shipped["url"] = shipped["url"].replace("localhost", "127.0.0.1")
    named = cloud.program_grant(silent_program, scheme="ws")
    named["url"] = named["url"].replace("localhost", SILENT_HOST)
    cloud.set_grants([named, shipped])
    run_container(program, "i=0; while true; do i=$((i+1)); echo \"line $i\"; sleep 0.2; done")

    with SilentNameServer() as dns:
        files = resolver_files(tmp_path / "etc", dns)
        write_config(workdir, CONFIG)
        with Agent(workdir, env=env, private_files=files) as agent:
            agent.wait_for(ONLINE, timeout=20)
            cloud.wait_for(lambda: dns.questions > 0, timeout=30, message="a question to the silent name server")
            cloud.wait_for(lambda: len(cloud.channel_messages(channel)) >= 10, timeout=40,
                           message="lines of the program whose channel is at an address")

            # While lookups of the granted name hang: authentication every 4 s, commands
            # acknowledged, the other program's lines keep arriving.
            auths, lines = len(cloud.requests(path="/agent/authenticate")), len(cloud.channel_messages(channel))
            started = time.monotonic()
            pushed = cloud.push("request:program-overview")["messageId"]
            cloud.wait_for(lambda: {"ack": True, "messageId": pushed} in cloud.acks(), timeout=15,
                           message="the acknowledgement")
            time.sleep(max(0.0, 20 - (time.monotonic() - started)))
            assert len(cloud.requests(path="/agent/authenticate")) - auths >= 4
            assert len(cloud.channel_messages(channel)) - lines >= 40
            assert not cloud.channel_connections(channel=silent_channel)
            assert agent.count(AUTONOMOUS) == 0

            # The name is in the hosts file now: the next lookup finds it (the admission that
            # is waiting on the name server may first run to its 30 s limit; then a retry).
            files["/etc/hosts"].write_text(files["/etc/hosts"].read_text() + f"\n127.0.0.1 {SILENT_HOST}\n")
            cloud.wait_for(lambda: [c for c in cloud.channel_connections(channel=silent_channel) if c["open"]],
                           timeout=90, message="the channel at the name, once it resolves")
            assert agent.alive()
