"""Program channels end to end: grants, admission, keep-alive and re-admission, with bad
answers from the cloud. Nothing here may end the agent."""
import re
import uuid

from agent_process import Agent, write_config

CONFIG = "agent_id: agent-1\nagent_secret: secret-1\ndevice_name: Test Device\n"
GRANTS = "/agent/authenticated/web-socket-channels"


def start_agent(workdir, cloud):
    write_config(workdir, CONFIG)
    return Agent(workdir, env=cloud.agent_env()).start()


def unique(prefix):
    return f"{prefix}-{uuid.uuid4().hex[:8]}"


def open_connections(cloud, channel):
    return [c for c in cloud.channel_connections(channel=channel) if c["open"]]


def test_start_up_without_grants_logs_the_debug_form(workdir, cloud):
    cloud.script("GET", GRANTS, status=401, text="who are you")
    agent = start_agent(workdir, cloud)
    try:
        agent.wait_for(r'^Failed to initialize channel manager: NoGrants\("No channel grants found\."\)$',
                       level="ERROR", timeout=20)
        agent.wait_for(r"^Get channel grants API call failed with status: 401 Response body: who are you$",
                       level="DEBUG", timeout=5)
        agent.wait_for(r"^Agent version 1\.0\.15$", timeout=5)
        assert agent.alive()
    finally:
        agent.stop()


def test_start_up_with_an_unknown_channel_type(workdir, cloud):
    first, second = unique("ua"), unique("ub")
    cloud.set_grants([cloud.program_grant(first), cloud.program_grant("x", channel_type="Program-Log-Channel"),
                      cloud.program_grant(second)])
    agent = start_agent(workdir, cloud)
    try:
        agent.wait_for(r'^Failed to initialize channel manager: UnknownWebSocketTypeReturned\("Program-Log-Channel"\)$',
                       level="ERROR", timeout=20)
        # The refused grant is skipped: the grants on either side of it are admitted.
        assert len(open_connections(cloud, f"program-log-channel-{first}")) == 1
        assert len(open_connections(cloud, f"program-log-channel-{second}")) == 1
        # The tasks run all the same: the refresh tries the refused grant again.
        cloud.wait_for(lambda: agent.count(r"^Failed to update managed channels: Unknown type of web socket "
                                           r"returned: Program-Log-Channel$") >= 1, timeout=15)
        assert agent.alive()
    finally:
        agent.stop()


def test_bad_grant_answers_are_survived_and_later_grants_admitted(workdir, cloud):
    known, late = unique("known"), unique("late")
    cloud.set_grants([cloud.program_grant(known, scheme="ws")])
    agent = start_agent(workdir, cloud)
    try:
        agent.wait_for(r"^Channel manager initialized successfully\.$", timeout=20)
        # 204 without a body: nothing changes. A grant without programId: skipped alone.
        cloud.script("GET", GRANTS, status=204, text="", count=1)
        agent.wait_for(r"^Failed to deserialize response: ", level="DEBUG", timeout=15)
        bad = cloud.program_grant(late)
        del bad["channelType"]["programId"]
        cloud.set_grants([cloud.program_grant(known, scheme="ws"), bad])
        agent.wait_for(r"^Skipping channel grant 1: ", level="DEBUG", timeout=15)
        assert agent.count(r"^Failed to update managed channels: No channel grants: No channel grants found\.$") >= 1
        assert not open_connections(cloud, f"program-log-channel-{late}")

        # An unresolvable channel URL is skipped: the grant listed after it is admitted.
        blocked = cloud.program_grant("blocked")
        blocked["url"] = "wss://no-such-host.invalid/channels/blocked"
        cloud.set_grants([blocked, cloud.program_grant(late)])
        agent.wait_for(rf"^New channel with name program-log-channel-{late} discovered\. Adding to managed list\.$",
                       timeout=15)
        cloud.wait_for(lambda: open_connections(cloud, f"program-log-channel-{late}"), timeout=5)
        cloud.wait_for(lambda: agent.count(r"^Failed to update managed channels: WebSocket connection failed: ") >= 2,
                       timeout=20)
        # The withdrawn grant's channel stays and keeps being pinged.
        pings = len(cloud.channel_pings(channel=f"program-log-channel-{known}"))
        cloud.wait_for(lambda: len(cloud.channel_pings(channel=f"program-log-channel-{known}")) > pings, timeout=10)
        assert agent.alive()
    finally:
        agent.stop()


def test_silent_and_closed_channels_are_dropped_and_readmitted(workdir, cloud):
    silent, closed = unique("silent"), unique("closed")
    silent_name, closed_name = f"program-log-channel-{silent}", f"program-log-channel-{closed}"
    cloud.set_grants([cloud.program_grant(silent), cloud.program_grant(closed)])
    cloud.set_channel_pongs(False, channel=silent_name)
    agent = start_agent(workdir, cloud)
    try:
        agent.wait_for(r"^Channel manager initialized successfully\.$", timeout=20)
        # A server that closes the socket: removed at the next pass, admitted again by a refresh.
        cloud.close_channel(closed_name)
        cloud.wait_for(lambda: len(cloud.channel_connections(channel=closed_name)) == 2, timeout=20,
                       message="re-admission of the closed channel")
        # A server that stops answering: three pings, then removal and re-admission.
        agent.wait_for(rf"^Channel '{re.escape(silent_name)}' failed to respond after 3 pings\. Removing it\.$",
                       level="DEBUG", timeout=30)
        assert agent.count(rf"^Instructed to re-position the logs for program_id {re.escape(silent)}$") >= 2
        cloud.wait_for(lambda: len(cloud.channel_connections(channel=silent_name)) == 2, timeout=15,
                       message="re-admission of the silent channel")
        agent.wait_for(rf"^New channel with name {re.escape(silent_name)} discovered\. Adding to managed list\.$",
                       timeout=5)
        assert agent.alive()
    finally:
        agent.stop()
        import os
        for pid in (silent, closed):
            try:
                os.remove(f"/opt/corvane/programs/log_positions/{pid}.json")
            except FileNotFoundError:
                pass
