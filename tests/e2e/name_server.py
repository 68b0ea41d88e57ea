"""A name server that never answers, and the resolver files of an agent that uses it."""
import random
import select
import socket
import threading
from pathlib import Path


class SilentNameServer:
    """Takes DNS questions on UDP and TCP port 53 of a loopback address of its own and never
    answers them (the TCP connections are accepted and held). Counts the UDP questions."""

    def __init__(self):
        self.udp = self.tcp = None
        for _ in range(20):
            address = f"127.53.{random.randint(1, 254)}.{random.randint(1, 254)}"
            try:
                udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                udp.bind((address, 53))
                tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                tcp.bind((address, 53))
                tcp.listen(64)
            except OSError:
                continue
            self.address, self.udp, self.tcp = address, udp, tcp
            break
        if self.udp is None:
            raise RuntimeError("no loopback address with a free port 53")
        self.questions = 0
        self._held = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._swallow, daemon=True)
        self._thread.start()

    def _swallow(self):
        while not self._stop.is_set():
            ready, _, _ = select.select([self.udp, self.tcp], [], [], 0.2)
            for sock in ready:
                if sock is self.udp:
                    self.udp.recvfrom(4096)
                    self.questions += 1
                else:
                    conn, _ = self.tcp.accept()
                    self._held.append(conn)

    def resolv_conf(self) -> str:
        # Long waits per try, as on a poor cellular link: only a caller's deadline ends a lookup.
        return f"nameserver {self.address}\noptions timeout:30 attempts:5\n"

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        for s in [self.udp, self.tcp, *self._held]:
            s.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def resolver_files(directory: Path, server: SilentNameServer) -> dict:
    """resolv.conf naming `server` and a copy of the machine's hosts file, in `directory`:
    the {file: replacement} map for Agent(private_files=...). Rewrite the hosts copy in place
    (write_text) to change what the agent's lookups find."""
    directory.mkdir(parents=True, exist_ok=True)
    resolv, hosts = directory / "resolv.conf", directory / "hosts"
    resolv.write_text(server.resolv_conf())
    hosts.write_text(Path("/etc/hosts").read_text())
    return {"/etc/resolv.conf": resolv, "/etc/hosts": hosts}
