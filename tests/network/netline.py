"""A unit behind a serial device server on the loopback interface: f20-sim on a
pseudo-terminal, Debian's ser2net serving it over TCP (telnet with RFC 2217, or raw), and a
forwarder of our own that delays each direction. Shared by tests/network/test_network.py and
bench/netdelay.py."""

import heapq
import json
import os
import selectors
import shutil
import socket
import subprocess
import threading
import time

TCP_LISTEN = "0A"


def listening(port):
    """Whether something listens on 127.0.0.1:PORT (read from /proc, connecting to nothing:
    a connection to ser2net opens its serial device)."""
    want = f":{port:04X}"
    with open("/proc/net/tcp") as f:
        for row in f.read().splitlines()[1:]:
            fields = row.split()
            if fields[1].endswith(want) and fields[3] == TCP_LISTEN:
                return True
    return False


TCP_ESTABLISHED = "01"


def connected(port):
    """Whether a connection to 127.0.0.1:PORT is made (ser2net opens its device at start
    already: the unit's line being open does not tell that a client has reached it)."""
    want = f":{port:04X}"
    with open("/proc/net/tcp") as f:
        for row in f.read().splitlines()[1:]:
            fields = row.split()
            if fields[1].endswith(want) and fields[3] == TCP_ESTABLISHED:
                return True
    return False


def wait_connected(port, seconds=10, settle=0.5):
    """Waits until a client has reached the server's PORT, then SETTLE seconds for the
    telnet negotiation; TimeoutError when none comes."""
    deadline = time.monotonic() + seconds
    while not connected(port):
        if time.monotonic() > deadline:
            raise TimeoutError(f"nothing connected to port {port}")
        time.sleep(0.02)
    time.sleep(settle)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sim:
    """f20-sim, switched off, its events in a file of its own."""

    def __init__(self, build, folder, *options):
        self.events = os.path.join(folder, "sim-events.jsonl")
        self.flash_out = os.path.join(folder, "flash-after.bin")
        self.proc = subprocess.Popen(
            [os.path.join(build, "f20-sim"), "--off", "--quiet", "--status-interval", "0",
             "--events", self.events, "--flash-out", self.flash_out, *options],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.path = self.proc.stdout.readline().strip()

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def wait_event(self, seconds, **fields):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if os.path.exists(self.events):
                with open(self.events) as f:
                    for line in f:
                        event = json.loads(line)
                        if all(event.get(k) == v for k, v in fields.items()):
                            return event
            time.sleep(0.02)
        raise TimeoutError(f"f20-sim never reported {fields}")

    def close(self):
        """Ends the simulator; returns its summary line, the flash written out."""
        try:
            self.command("quit")
        except BrokenPipeError:
            pass
        out = self.proc.communicate(timeout=10)[0]
        return out.strip().splitlines()[-1] if out.strip() else ""


class Ser2net:
    """ser2net in the foreground with a configuration of its own: one port in telnet mode
    with RFC 2217, one raw, both on DEVICE at 115200 8N1."""

    def __init__(self, folder, device, ports=None):
        self.telnet_port, self.raw_port = ports or (free_port(), free_port())
        config = os.path.join(folder, "ser2net.yaml")
        with open(config, "w") as f:
            for accepter, port in (("telnet(rfc2217),tcp", self.telnet_port),
                                   ("tcp", self.raw_port)):
                f.write(f"connection: &port{port}\n"
                        f"  accepter: {accepter},127.0.0.1,{port}\n"
                        f"  connector: serialdev,{device},115200n81,local\n")
        self.log = open(os.path.join(folder, "ser2net.log"), "w")
        # -u: no UUCP lock files (they belong to the system's /run/lock).
        self.proc = subprocess.Popen([shutil.which("ser2net"), "-n", "-d", "-u", "-c", config],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while not (listening(self.telnet_port) and listening(self.raw_port)):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"ser2net did not start; see {self.log.name}")
            time.sleep(0.02)

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.log.close()


class DelayProxy:
    """Forwards TCP connections from its own port to TARGET, each byte held DELAY seconds
    in each direction (a one-way delay: the round trip costs twice that)."""

    def __init__(self, target_port, delay):
        self.target, self.delay = target_port, delay
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        sel = selectors.DefaultSelector()
        sel.register(self.listener, selectors.EVENT_READ)
        peers = {}  # socket -> the socket its bytes go to
        due = []    # (time, sequence, destination, bytes)
        seq = 0
        while not self.stop.is_set():
            timeout = 0.05
            if due:
                timeout = max(0.0, min(timeout, due[0][0] - time.monotonic()))
            for key, _ in sel.select(timeout):
                s = key.fileobj
                if s is self.listener:
                    client, _ = s.accept()
                    server = socket.create_connection(("127.0.0.1", self.target))
                    for a, b in ((client, server), (server, client)):
                        a.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                        peers[a] = b
                        sel.register(a, selectors.EVENT_READ)
                    continue
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                seq += 1
                # An end closes after what it sent before has been delivered.
                heapq.heappush(due, (time.monotonic() + self.delay, seq, peers[s], data))
                if not data:
                    sel.unregister(s)
            now = time.monotonic()
            while due and due[0][0] <= now:
                _, _, dest, data = heapq.heappop(due)
                try:
                    if data:
                        dest.sendall(data)
                    else:
                        dest.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
        for s in peers:
            s.close()
        self.listener.close()

    def close(self):
        self.stop.set()
        self.thread.join(5)


def start_flash(build, folder, port, image, *extra, program=None):
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(folder, "config"))
    return subprocess.Popen(
        [program or os.path.join(build, "f20-flash"), "--port", port, "--image", image,
         "--log", os.path.join(folder, "record.csv"), *extra],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)


def run_flash(build, folder, port, image, *extra, sim=None, server_port=None, timeout=120,
              program=None):
    """f20-flash (or PROGRAM, a copy of it) writing IMAGE on PORT; with SIM, the unit is
    switched on once the program has reached the server's SERVER_PORT and its connection has
    had time to settle. Returns (exit code, standard error, seconds from switch-on to exit)."""
    proc = start_flash(build, folder, port, image, *extra, program=program)
    return finish_flash(proc, sim, server_port, timeout)


def finish_flash(proc, sim, server_port, timeout):
    start = None
    if sim is not None:
        try:
            wait_connected(server_port)
            start = time.monotonic()
            sim.command("on")
        except TimeoutError:
            pass
    try:
        err = proc.communicate(timeout=timeout)[1]
    except subprocess.TimeoutExpired:
        proc.kill()
        err = proc.communicate()[1] + "\n(killed: no end within the time allowed)"
    elapsed = time.monotonic() - start if start is not None else None
    return proc.returncode, err, elapsed
