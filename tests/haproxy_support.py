"""What the checks behind a real HAProxy share: framing, echo host processes,
the balancer process, a throwaway certificate.

The echo hosts are examples/echo_host.cpp processes (or any program that
prints the same lines): "listening on 127.0.0.1:PORT", "connected IP",
"message IP (N bytes): TEXT", "disconnected IP", and with --drain
"draining" and "drained in N ms". They trust the balancer's addresses
through NETSERVER_PROXY_PROTOCOL.
"""

import collections
import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

from frames import frame, read_exact, read_frame  # noqa: F401 (the checks take them from here)

TIMEOUT = 20  # seconds for any one step
SKIP = 77  # the suite's skip code


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_taken(port, address="127.0.0.1"):
    with socket.socket() as s:
        try:
            s.bind((address, port))
            return False
        except OSError:
            return True


def find_haproxy():
    """The balancer's path, or None (then the caller skips)."""
    return shutil.which("haproxy") or ("/usr/sbin/haproxy" if os.path.exists("/usr/sbin/haproxy") else None)


def skipped(reason):
    print("SKIPPED: " + reason)
    return SKIP


def wait_until(condition, timeout=TIMEOUT, step=0.01):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


class Scratch:
    """A scratch directory, removed with everything in it at the end."""

    def __init__(self, prefix="netserver-haproxy-"):
        self.path = tempfile.mkdtemp(prefix=prefix)

    def join(self, *parts):
        return os.path.join(self.path, *parts)

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def make_certificate(scratch, name="localhost"):
    """A self-signed RSA certificate for `name` and 127.0.0.1, made now.

    Returns (pem, cert): pem holds the certificate and its key (what
    HAProxy's `crt` takes), cert the certificate alone (what a client
    trusts). Raises OSError when openssl is missing.
    """
    key, cert, pem = scratch.join("server.key"), scratch.join("server.crt"), scratch.join("server.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-keyout", key, "-out", cert,
         "-subj", "/CN=" + name, "-addext", "subjectAltName=DNS:%s,IP:127.0.0.1" % name],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=TIMEOUT)
    with open(pem, "w") as out:
        for part in (cert, key):
            with open(part) as f:
                out.write(f.read())
    os.remove(key)
    return pem, cert


class EchoHost:
    """One echo host process; its output lines are collected as they come,
    each with the time it was read."""

    def __init__(self, path, log_dir, trusted, port=0, args=()):
        env = dict(os.environ, NETSERVER_LOG_DIR=log_dir)
        if trusted:
            env["NETSERVER_PROXY_PROTOCOL"] = trusted
        self.log_dir = log_dir
        self.process = subprocess.Popen([path, str(port)] + list(args), stdout=subprocess.PIPE, text=True, env=env)
        self.lines = []  # (monotonic time, line)
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.port = int(self.wait_for(r"listening on 127\.0\.0\.1:(\d+)").group(1))

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append((time.monotonic(), line.rstrip("\n")))
                self.changed.notify_all()

    def wait_for(self, pattern, timeout=TIMEOUT):
        """The first match of `pattern` in a line, waited for."""
        with self.changed:
            found = []

            def match():
                found[:] = [m for m in (re.search(pattern, l) for _, l in self.lines) if m]
                return bool(found)

            if not self.changed.wait_for(match, timeout):
                raise AssertionError("host never printed %r; it printed %r" % (pattern, self.output()[-20:]))
            return found[0]

    def output(self):
        with self.changed:
            return [l for _, l in self.lines]

    def connected(self):
        return [l.split()[1] for l in self.output() if l.startswith("connected ")]

    def holds(self):
        """The clients connected now (connected and not yet disconnected)."""
        count = collections.Counter()
        for l in self.output():
            word = l.split()
            if len(word) == 2 and word[0] in ("connected", "disconnected"):
                count[word[1]] += 1 if word[0] == "connected" else -1
        return sorted(a for a, n in count.items() if n > 0)

    def messages(self):
        """(client address, text) of every message the host received."""
        found = []
        for l in self.output():
            m = re.match(r"message\s+(\S+) \(\d+ bytes\): (.*)$", l)
            if m:
                found.append((m.group(1), m.group(2)))
        return found

    def log_lines(self):
        lines = []
        for path in glob.glob(os.path.join(self.log_dir, "agent_*", "netcommlog*.log")):
            with open(path, encoding="utf-8", errors="replace") as f:
                lines += [l.rstrip("\n") for l in f]
        return lines

    def wait_logged(self, pattern, timeout=TIMEOUT):
        """Waits until a line of the log file matches `pattern` (the log is
        written behind: a line there means every earlier one is there)."""
        if not wait_until(lambda: any(re.search(pattern, l) for l in self.log_lines()), timeout, step=0.05):
            raise AssertionError("the host's log has no line matching %r" % pattern)

    def signal(self, number):
        self.process.send_signal(number)

    def wait_exit(self, timeout=TIMEOUT):
        self.process.wait(timeout)
        self.reader.join(timeout)
        return self.process.returncode

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.wait_exit()
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def haproxy_config(frontends, servers, backend_options=(), global_options=()):
    """A configuration: `frontends` are bind lines' text (address and
    options), `servers` the server lines' text after the name."""
    lines = ["global", "    maxconn 4000", "    nbthread 1"]
    lines += ["    " + o for o in global_options]
    lines += ["defaults", "    mode tcp", "    timeout connect 2s", "    timeout client 60s", "    timeout server 60s"]
    for i, bind in enumerate(frontends):
        lines += ["frontend front%d" % i, "    bind " + bind, "    default_backend hosts"]
    lines += ["backend hosts"] + ["    " + o for o in backend_options]
    lines += ["    server s%d %s" % (i, s) for i, s in enumerate(servers)]
    return "\n".join(lines) + "\n"


class Balancer:
    """HAProxy in the foreground with a configuration in the scratch
    directory; what it writes on standard error (its server state changes
    among it) is collected line by line with the time it was read."""

    def __init__(self, haproxy, scratch, config, front):
        path = scratch.join("haproxy.cfg")
        with open(path, "w") as f:
            f.write(config)
        self.process = subprocess.Popen([haproxy, "-db", "-f", path], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        # Ready once the front port is taken; a probe connection would go
        # through the balancer and be a client of a host.
        if not wait_until(lambda: port_taken(front) or self.process.poll() is not None):
            raise AssertionError("haproxy did not take its port")
        if self.process.poll() is not None:
            self.process.wait()
            time.sleep(0.2)
            raise AssertionError("haproxy did not start: %s" % "\n".join(self.output()))

    def _read(self):
        for line in self.process.stderr:
            with self.changed:
                self.lines.append((time.monotonic(), line.rstrip("\n")))
                self.changed.notify_all()

    def output(self):
        with self.changed:
            return [l for _, l in self.lines]

    def wait_state(self, server, state, after, timeout=TIMEOUT):
        """The time the balancer reported `server` (s0, ...) `state` (UP or
        DOWN) at or after the monotonic time `after`."""
        pattern = re.compile(r"Server hosts/%s is %s\b" % (re.escape(server), state))
        with self.changed:
            found = []

            def match():
                found[:] = [t for t, l in self.lines if t >= after and pattern.search(l)]
                return bool(found)

            if not self.changed.wait_for(match, timeout):
                raise AssertionError("haproxy never said %s is %s; it said %r" % (server, state, self.output()[-10:]))
            return found[0]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def client_socket(address, port, timeout=TIMEOUT):
    """A TCP connection from `address` (any port) to 127.0.0.1:port."""
    s = socket.socket()
    s.settimeout(timeout)
    try:
        # The port is chosen at connect, for this destination only, as for
        # a client on a machine of its own: a port taken at bind would be
        # closed to the balancer's own connections too.
        s.setsockopt(socket.IPPROTO_IP, getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24), 1)
        s.bind((address, 0))
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        raise
    return s


KILL = signal.SIGKILL
TERM = signal.SIGTERM


class LoopClient(threading.Thread):
    """A client from its own address that keeps `window` numbered messages
    in flight through the balancer, each answered by its echo in order, and
    connects again when its connection ends (after `pause` seconds), until
    stopped or `limit` messages are sent or `seconds` have passed.

    What it saw: `sent` (every id, in order), `answered` (ids echoed back),
    `lost` (ids in flight when a connection ended: no echo came), and one
    entry per connection in `connections`: [opened, first echo or None,
    ended or None, echoes]. `refused` counts the connections the balancer
    accepted and then closed before any echo."""

    def __init__(self, address, front, window=1, pause=0.05, gap=0.0, limit=20000, seconds=60, context=None):
        super().__init__(daemon=True)
        self.address, self.front, self.window, self.pause, self.gap = address, front, window, pause, gap
        self.limit, self.deadline, self.context = limit, time.monotonic() + seconds, context
        self.sent, self.answered, self.lost, self.connections = [], set(), [], []
        self.refused = 0
        self.errors = []  # echoes that were not what was sent
        self.halt = threading.Event()
        self.again = threading.Event()  # close this connection and open another
        self.lock = threading.Lock()

    def finish(self, timeout=TIMEOUT):
        self.halt.set()
        self.join(timeout)

    def served_since(self, when):
        """The time of the first echo on a connection opened at or after `when`, or None."""
        with self.lock:
            return next((c[1] for c in self.connections if c[0] >= when and c[1] is not None), None)

    def echoes(self):
        with self.lock:
            return sum(c[3] for c in self.connections)

    def _running(self):
        return not self.halt.is_set() and len(self.sent) < self.limit and time.monotonic() < self.deadline

    def run(self):
        while self._running():
            try:
                sock = client_socket(self.address, self.front, timeout=5)
                if self.context is not None:
                    sock = self.context.wrap_socket(sock, server_hostname="localhost")
            except OSError:
                time.sleep(self.pause)
                continue
            entry = [time.monotonic(), None, None, 0]
            with self.lock:
                self.connections.append(entry)
            self._serve(sock, entry)
            sock.close()
            entry[2] = time.monotonic()
            if self._running():
                if entry[3] == 0:
                    self.refused += 1
                time.sleep(self.pause)

    def _serve(self, sock, entry):
        flight = []
        self.again.clear()
        try:
            while True:
                while len(flight) < self.window and self._running() and not self.again.is_set():
                    ident = "%s/%d" % (self.address, len(self.sent))
                    self.sent.append(ident)
                    flight.append(ident)
                    sock.sendall(frame(ident.encode()))
                if not flight:
                    return
                echo = read_frame(sock).decode(errors="replace")
                expected = flight.pop(0)
                if echo != expected:
                    self.errors.append("%s: %r where %r was due" % (self.address, echo, expected))
                    return
                with self.lock:
                    self.answered.add(expected)
                    entry[3] += 1
                    if entry[1] is None:
                        entry[1] = time.monotonic()
                if self.gap:
                    time.sleep(self.gap)
        except (OSError, ConnectionError):
            pass
        finally:
            self.lost += flight
