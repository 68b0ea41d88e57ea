"""An agent killed with SIGKILL at points across a replacing deployment (during the
download, the extraction, the removal wait, between the creation and the start of the new
container after the swap, during the wait after the start): after each restart the
program's folder is the old bundle or the new one, whole, and its container runs."""
import os
import time

import world
from agent_process import Agent, make_workdir
from test_deploy import (ADD_LOG, COMPLETED, CONNECTED, PROGRAMS_DIR, STOPPING, deploy_world, inspect,  # noqa: F401
                         make_bundle, start_scenario, stop_scenario)

PROGRAM_FILES = {"ran.txt"}  # what the program writes into its folder


def bundle_files(version, extra=0):
    """Version `version`: init.py, a marker and `extra` small files (a longer extraction)."""
    files = {"init.py": f"echo v{version} > /usr/src/app/ran.txt\nexec sleep 3600\n",
             f"v{version}.txt": f"version {version}\n"}
    for i in range(extra):
        files[f"part-{i:05d}.txt"] = f"{version}:{i}\n" * 64
    return files


def folder_is_one_of(folder, candidates):
    """The version whose files the folder holds exactly (the program's own files aside)."""
    names = set(os.listdir(folder)) - PROGRAM_FILES
    for version, files in candidates.items():
        if names == set(files) and all(open(os.path.join(folder, n)).read() == files[n] for n in names):
            return version
    return None


def wait_running(pid, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        c = inspect(pid)
        if c is not None and c["State"]["Running"]:
            return c
        time.sleep(0.2)
    raise AssertionError(f"container {pid} not running within {timeout} s: {inspect(pid)}")


def add_log_count(s):
    return len(s.cloud.requests(ADD_LOG))


def test_a_kill_anywhere_in_a_replacing_deployment_leaves_a_whole_folder_and_a_running_program(deploy_world,
                                                                                                  tmp_path):
    s = start_scenario(tmp_path)
    try:
        s.agent.wait_for(CONNECTED, timeout=30)
        pid = s.program_id("kills")
        folder = PROGRAMS_DIR / pid
        versions = {1: bundle_files(1)}
        first = s.manifest(pid, s.upload(make_bundle(versions[1])))
        s.deploy(first)
        assert s.statuses(first["buildId"]) == [COMPLETED]
        wait_running(pid)

        def during_download(s):
            s.cloud.script("GET", "/bundles/*", delay=60, count=1)
            s.cloud.wait_for(lambda: [r for r in s.cloud.requests() if r["path"].startswith("/bundles/")
                                      and r["time"] > started], timeout=30, message="bundle requested")

        def during_extraction(s):
            s.agent.wait_for(rf"^Extracting file {PROGRAMS_DIR}/{pid}/", timeout=60)

        def during_the_removal_wait(s):
            s.agent.wait_for(r"^Mandatory sleep of 8 seconds$", timeout=60)

        def between_creation_and_start(s):
            # The line after the creation is held: by then the new bundle is swapped in.
            s.cloud.wait_for(lambda: any(r["json"]["message"] == "[Agent] " + STOPPING
                                         for r in s.build_requests(m["buildId"], ADD_LOG)), timeout=60,
                             message="both-fetched line")
            s.cloud.script("POST", ADD_LOG, delay=60, count=1)
            s.agent.wait_for(r"^Setting bind path to ", timeout=60)
            s.cloud.wait_for(lambda: len(s.build_requests(m["buildId"], ADD_LOG)) == 4, timeout=60,
                             message="container-created line sent")

        def after_the_start(s):
            # A start after this deployment's removal step: the start-up sweep may start
            # another suite's half-deployed container on the shared engine at any time.
            def new_container_started():
                since = s.agent.messages_from(f"Attempting to remove container {pid}.", lines_before)
                return since is not None and "Container started successfully." in since

            s.cloud.wait_for(new_container_started, timeout=60, message="the new container started")

        # (where, how to get there, extra files, whether the new bundle is in place by then)
        points = [("download", during_download, 0, False), ("extraction", during_extraction, 3000, False),
                  ("removal wait", during_the_removal_wait, 0, False),
                  ("creation to start", between_creation_and_start, 0, True), ("after the start", after_the_start, 0, True)]
        current = 1
        for version, (what, kill_point, extra, swapped) in enumerate(points, start=2):
            versions[version] = bundle_files(version, extra)
            m = s.manifest(pid, s.upload(make_bundle(versions[version])))
            started = time.time()
            lines_before = len(s.agent.messages())
            sent = s.cloud.push("deploy:advise", m)
            kill_point(s)
            s.agent.stop()  # SIGKILL
            s.cloud.clear_scripts()
            s.agent = Agent(s.workdir, env=s.cloud.agent_env()).start()
            s.agent.wait_for(CONNECTED, timeout=30)
            found = folder_is_one_of(folder, {current: versions[current], version: versions[version]})
            assert found == (version if swapped else current), (what, found, sorted(os.listdir(folder)))
            container = wait_running(pid)
            if what == "creation to start":
                s.agent.wait_for(rf"^Starting container {pid}: a deployment created it and was cut short before its "
                                 r"start\.$", timeout=30)
            # The running program is the one of that folder.
            s.cloud.wait_for(lambda: (folder / "ran.txt").exists() and (folder / "ran.txt").read_text() == f"v{found}\n",
                             timeout=30, message=f"version {found} running")
            print(f"{what}: folder holds version {found}, container {container['Id'][:12]} runs")
            assert {"ack": True, "messageId": sent["messageId"]} not in s.cloud.acks()
            current = found
    finally:
        stop_scenario(s)
