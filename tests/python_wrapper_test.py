#!/usr/bin/env python3
"""The Python wrapper (examples/python/netserver.py) against the built library, over loopback.

    python_wrapper_test.py --library PATH --version-header PATH --log-dir DIR [unittest arguments]

Each simulated client connects from its own address 127.0.0.N. DIR is a
scratch folder for the library's log, removed at the end. Linux only:
Python under Wine is not available to the Windows build's tests.
"""

import argparse
import os
import re
import shutil
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "python"))
import netserver  # noqa: E402
from netserver import ClientNames, Duplicate, NetServer, NetServerError, Option, OutboundFull, WriteResult  # noqa: E402

TIMEOUT = 20  # seconds for any one wait
ARGS = None
LIB = None


def frame(body):
    return struct.pack("<I", len(body)) + body


class Client:
    """A framed client from its own loopback address."""

    def __init__(self, source, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(TIMEOUT)
        self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))

    def send(self, body):
        self.sock.sendall(frame(body))

    def send_raw(self, data):
        self.sock.sendall(data)

    def _exact(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise AssertionError(f"connection closed after {len(data)} of {count} bytes")
            data += chunk
        return data

    def read(self):
        (length,) = struct.unpack("<I", self._exact(4))
        return self._exact(length)

    def sees_close(self):
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


class Journal:
    """What the callbacks saw, in order, from the library's threads."""

    def __init__(self):
        self.events = []
        self.changed = threading.Condition()

    def add(self, event):
        with self.changed:
            self.events.append(event)
            self.changed.notify_all()

    def wait_for(self, event):
        with self.changed:
            return self.changed.wait_for(lambda: event in self.events, TIMEOUT)

    def seen(self):
        with self.changed:
            return list(self.events)


def wait_until(done):
    deadline = time.monotonic() + TIMEOUT
    while not done():
        if time.monotonic() >= deadline:
            return done()
        time.sleep(0.005)
    return True


def serving(journal, on_recv=None, options=(), start=True):
    """A server on 127.0.0.1:0 whose callbacks write to `journal`; on_recv(server, ip, data) if given."""
    server = NetServer("127.0.0.1", 0, library=LIB)

    def recv(ip, data):
        journal.add(("recv", ip, data))
        if on_recv:
            on_recv(server, ip, data)

    server.set_callbacks(lambda ip: journal.add(("conn", ip)), lambda ip: journal.add(("disconn", ip)), recv)
    for option, value in options:
        server.set_option(option, value)
    if start:
        server.start()
    return server


class ServerTest(unittest.TestCase):
    def connect(self, source, port):
        client = Client(source, port)
        self.addCleanup(client.close)
        return client

    def test_callbacks_echo_and_each_write_result(self):
        journal = Journal()
        results = []

        def echo(server, ip, data):
            results.append(server.write_ex(ip, data))

        with serving(journal, echo) as server:
            self.assertEqual(server.last_error, "")
            client = self.connect("127.0.0.71", server.port)
            self.assertTrue(journal.wait_for(("conn", "127.0.0.71")))
            binary = b"\0\x01zero\xff"
            client.send(b"x")  # one byte: not passed on without DELIVER_SHORT
            client.send(b"hello")
            client.send(binary)
            self.assertEqual(client.read(), b"hello")
            self.assertEqual(client.read(), binary)
            self.assertTrue(wait_until(lambda: len(results) == 2))  # the echo may be read before it is noted
            self.assertEqual(results, [WriteResult.QUEUED, WriteResult.QUEUED])

            cases = [
                ("127.0.0.99", b"nobody", WriteResult.UNKNOWN_CLIENT),
                ("127.0.0.7", b"a prefix of the client's name", WriteResult.UNKNOWN_CLIENT),
                ("127.0.0.71", b"l" * 8193, WriteResult.TOO_LONG),
                ("127.0.0.71", b"m" * 8192, WriteResult.QUEUED),
                ("127.0.0.71", b"", WriteResult.QUEUED),
            ]
            for ip, data, result in cases:
                with self.subTest(ip=ip, length=len(data)):
                    self.assertIs(server.write_ex(ip, data), result)
            self.assertEqual(client.read(), b"m" * 8192)  # the long one sent nothing before it
            self.assertEqual(client.read(), b"")
            self.assertTrue(server.write("127.0.0.71", b"w" * 9000))  # cut to its first 8192 bytes
            self.assertEqual(client.read(), b"w" * 8192)
            self.assertFalse(server.write("127.0.0.99", b"nobody"))

            client.close()
            self.assertTrue(journal.wait_for(("disconn", "127.0.0.71")))
            self.assertEqual(
                journal.seen(),
                [("conn", "127.0.0.71"), ("recv", "127.0.0.71", b"hello"), ("recv", "127.0.0.71", binary),
                 ("disconn", "127.0.0.71")],
            )
            server.stop()
            self.assertIs(server.write_ex("127.0.0.71", b"late"), WriteResult.STOPPED)
            self.assertFalse(server.write("127.0.0.71", b"late"))
        self.assertIs(server.write_ex("127.0.0.71", b"closed"), WriteResult.STOPPED)

    def test_drain_delivers_sends_and_ends_every_client(self):
        journal = Journal()
        with serving(journal, start=False) as idle:
            self.assertFalse(idle.drain(1))  # not started: nothing to drain
        replies = 200
        with serving(journal, lambda server, ip, data: [server.write(ip, data) for _ in range(replies)]) as server:
            port = server.port
            client = self.connect("127.0.0.74", port)
            self.assertTrue(journal.wait_for(("conn", "127.0.0.74")))
            client.send(b"req")
            self.assertTrue(journal.wait_for(("recv", "127.0.0.74", b"req")))
            self.assertTrue(server.drain(10))
            self.assertEqual([client.read() for _ in range(replies)], [b"req"] * replies)
            self.assertTrue(client.sees_close())
            self.assertEqual(journal.seen()[-1], ("disconn", "127.0.0.74"))
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as late, self.assertRaises(OSError):
                late.settimeout(TIMEOUT)
                late.bind(("127.0.0.75", 0))
                late.connect(("127.0.0.1", port))  # the listener is gone
            self.assertFalse(server.drain(1))  # final, as stop

    def test_disconnect_client_queue_and_stats(self):
        journal = Journal()
        with serving(journal, lambda server, ip, data: server.write(ip, data)) as server:
            client = self.connect("127.0.0.72", server.port)
            self.assertTrue(journal.wait_for(("conn", "127.0.0.72")))
            client.send(b"ping")
            self.assertEqual(client.read(), b"ping")
            queue = server.client_queue("127.0.0.72")
            self.assertIsNotNone(queue)
            self.assertEqual((queue.messages, queue.given_way), (0, 0))
            self.assertIsNone(server.client_queue("127.0.0.99"))

            self.assertFalse(server.disconnect("127.0.0.99"))
            self.assertTrue(server.disconnect("127.0.0.72"))
            self.assertTrue(client.sees_close())
            self.assertTrue(journal.wait_for(("disconn", "127.0.0.72")))
            self.assertFalse(server.disconnect("127.0.0.72"))
            self.assertIsNone(server.client_queue("127.0.0.72"))

            stats = server.stats()
            self.assertEqual(stats.size, 23 * 8)
            expected = {"clients": 0, "accepted": 1, "closed": 1, "closed_host": 1, "messages_in": 1, "bytes_in": 4,
                        "messages_out": 1, "bytes_out": 4}
            self.assertEqual({name: stats.as_dict()[name] for name in expected}, expected)
            server.stop()
            self.assertEqual(server.stats().accepted, 1)  # kept after stop
        with self.assertRaisesRegex(NetServerError, "closed"):
            server.stats()

    def test_format_metrics_gives_the_counts_of_stats_as_text(self):
        journal = Journal()
        with serving(journal, lambda server, ip, data: server.write(ip, data)) as server:
            address = f"127.0.0.1:{server.port}"
            client = self.connect("127.0.0.73", server.port)
            for body in (b"one", b"four"):
                client.send(body)
                self.assertEqual(client.read(), body)
            self.assertTrue(wait_until(lambda: server.stats().messages_out == 2))
            stats = server.stats()
            samples = {}
            for line in server.format_metrics().splitlines():
                if not line.startswith("#"):
                    name, value = line.rsplit(" ", 1)
                    samples[name] = int(value)
            self.assertEqual(len(samples), len(stats.as_dict()))  # one sample per field
            expected = {"clients": 1, "messages_in": 2, "bytes_in": 7, "messages_out": 2}
            for field, value in expected.items():
                name = f"netserver_{field}" + ("" if field == "clients" else "_total")
                self.assertEqual(samples[f'{name}{{address="{address}"}}'], value, name)
                self.assertEqual(getattr(stats, field), value, field)
            server.stop()
            self.assertIn(f'netserver_messages_in_total{{address="{address}"}} 2\n', server.format_metrics())
        with self.assertRaisesRegex(NetServerError, "closed"):
            server.format_metrics()
        with NetServer("not an address", 0, library=LIB) as unusable:
            with self.assertRaisesRegex(NetServerError, "not an IP address"):
                unusable.format_metrics()

    def test_options_are_taken_in_range_and_refused_with_the_librarys_reason(self):
        cases = [
            (Option.MAX_CLIENTS, 10, None),
            ("idle_timeout", 30, None),
            (Option.FRAME_TIMEOUT, -1, "the frame timeout takes 0 (none) to 316224000 seconds, not -1"),
            (Option.CLIENT_OUTBOUND_BYTES, 1, None),
            (Option.TOTAL_OUTBOUND_BYTES, 0, "the total outbound bound takes 1 to "),
            (Option.CLIENT_OUTBOUND_BYTES, 2**64 - 1, "client_outbound_bytes: 18446744073709551615 is beyond"),
            (Option.OUTBOUND_FULL, OutboundFull.REFUSE, None),
            (Option.OUTBOUND_FULL, 2, "a full queue takes NETSERVER_OUTBOUND_GIVE_WAY (0) or NETSERVER_OUTBOUND_REFUSE"),
            (Option.DELIVER_SHORT, True, None),
            (Option.CLIENT_NAMES, ClientNames.IP_PORT, None),
            (Option.DUPLICATE, Duplicate.REPLACE, None),
            (Option.DUPLICATE, 5, "a duplicate takes NETSERVER_DUPLICATE_REFUSE (0) or NETSERVER_DUPLICATE_REPLACE (1), not 5"),
            ("keepalive", 3600, None),
            ("KEEPALIVE", 0, "the keep-alive time takes 1 to 3600 seconds, not 0"),
            (99, 1, "unknown option 99"),
            ("no_such_option", 1, "unknown option 'no_such_option'"),
        ]
        for option, value, reason in cases:
            with self.subTest(option=option, value=value):
                with NetServer("127.0.0.1", 0, library=LIB) as server:
                    if reason is None:
                        server.set_option(option, value)
                        self.assertEqual(server.last_error, "")
                    else:
                        with self.assertRaises(NetServerError) as refused:
                            server.set_option(option, value)
                        self.assertIn(reason, str(refused.exception))
                        self.assertNotIn("negative", str(refused.exception))

    def test_options_act(self):
        journal = Journal()
        options = [(Option.DELIVER_SHORT, True), (Option.MAX_CLIENTS, 1)]
        with serving(journal, options=options) as server:
            first = self.connect("127.0.0.73", server.port)
            self.assertTrue(journal.wait_for(("conn", "127.0.0.73")))
            first.send(b"x")
            self.assertTrue(journal.wait_for(("recv", "127.0.0.73", b"x")))  # short messages delivered
            second = self.connect("127.0.0.74", server.port)
            self.assertTrue(second.sees_close())  # beyond the cap
            self.assertTrue(wait_until(lambda: server.stats().closed_refused == 1))
            with self.assertRaisesRegex(NetServerError, "before Start"):
                server.set_option(Option.MAX_CLIENTS, 2)

    def test_proxy_protocol_names_the_client_by_its_header(self):
        with NetServer("127.0.0.1", 0, library=LIB) as refused:
            with self.assertRaisesRegex(NetServerError, "comma-separated list"):
                refused.set_proxy_protocol("balancer")
            self.assertIn("comma-separated list", refused.last_error)
            refused.set_proxy_protocol(None)  # none: taken
            self.assertEqual(refused.last_error, "")
        journal = Journal()
        server = NetServer("127.0.0.1", 0, library=LIB)
        server.set_proxy_protocol("127.0.0.1")
        server.set_callbacks(lambda ip: journal.add(("conn", ip)), lambda ip: None,
                             lambda ip, data: server.write(ip, b"to " + ip.encode()))
        server.start()
        with server:
            balancer = self.connect("127.0.0.1", server.port)
            balancer.send_raw(b"PROXY TCP4 192.0.2.7 127.0.0.1 50000 9000\r\n" + frame(b"hi"))
            self.assertTrue(journal.wait_for(("conn", "192.0.2.7")))
            self.assertEqual(balancer.read(), b"to 192.0.2.7")

    def test_version_is_the_headers(self):
        with open(ARGS.version_header) as header:
            text = header.read()
        numbers = tuple(int(re.search(rf"#define NETSERVER_VERSION_{part} (\d+)", text).group(1))
                        for part in ("MAJOR", "MINOR", "PATCH"))
        self.assertEqual(netserver.version(LIB), numbers)

    def test_failures_say_why(self):
        with NetServer("not an address", 0, library=LIB) as unusable:
            with self.assertRaisesRegex(NetServerError, "not an IP address"):
                unusable.start()
            self.assertEqual(unusable.port, 0)
        for ran in (True, False):
            with self.subTest(ran=ran):
                with serving(Journal(), start=ran) as server:
                    server.stop()
                    with self.assertRaises(NetServerError) as refused:
                        server.start()
                    self.assertEqual(str(refused.exception),
                                     "the server was stopped; a stopped server cannot be started again")
        with self.assertRaisesRegex(NetServerError, "closed"):
            server.start()

    def test_close_inside_a_callback_ends_the_server(self):
        journal = Journal()
        with serving(journal, lambda server, ip, data: server.close()) as server:
            port = server.port
            client = self.connect("127.0.0.75", port)
            client.send(b"bye")
            self.assertTrue(client.sees_close())
            self.assertTrue(journal.wait_for(("recv", "127.0.0.75", b"bye")))
            self.assertEqual(server.port, 0)
            self.assertFalse(server.write("127.0.0.75", b"gone"))
            with self.assertRaises(ConnectionRefusedError):
                self.connect("127.0.0.76", port)

    def test_udp_is_set_up_and_refused_after_stop(self):
        with serving(Journal()) as server:
            self.assertFalse(server.udp_broadcast(b"before init_udp"))
            server.init_udp(40004)  # opens the socket, sends nothing
            self.assertEqual(server.last_error, "")
            server.stop()
            with self.assertRaisesRegex(NetServerError, "stopped"):
                server.init_udp(40004)
            self.assertFalse(server.udp_broadcast(b"after stop"))

    def test_log_controls_are_fixed_once_a_server_exists(self):
        # The module set the folder and "events" before its first server.
        for control, value in ((netserver.set_log_dir, "/tmp"), (netserver.set_log_lines, "all"),
                               (netserver.set_log_body, 5), (netserver.set_log_utc, True),
                               (netserver.set_log_max_size, 1 << 20), (netserver.set_log_max_files, 5),
                               (netserver.set_log_keep_free, "10%")):
            with self.subTest(control=control.__name__):
                with self.assertRaisesRegex(NetServerError, "server"):
                    control(LIB, value)
        with self.assertRaisesRegex(NetServerError, '"all", "events" or "off"'):
            netserver.set_log_lines(LIB, "loud")
        with self.assertRaisesRegex(NetServerError, "1 to 1000"):
            netserver.set_log_max_files(LIB, 0)
        with self.assertRaisesRegex(NetServerError, "4096 to"):
            netserver.set_log_max_size(LIB, 100)
        journal = Journal()
        with serving(journal, lambda server, ip, data: server.write(ip, data)) as server:
            client = self.connect("127.0.0.77", server.port)
            client.send(b"logged?")
            self.assertEqual(client.read(), b"logged?")
            self.assertTrue(journal.wait_for(("conn", "127.0.0.77")))
        lines = []

        def read_log():
            lines[:] = []
            for root, _, files in os.walk(ARGS.log_dir):
                if "netcommlog.log" in files:
                    with open(os.path.join(root, "netcommlog.log"), errors="replace") as log:
                        lines.extend(log.read().splitlines())
            return any(line.endswith("Conn:127.0.0.77") for line in lines)

        self.assertTrue(wait_until(read_log), "no Conn line below " + ARGS.log_dir)
        self.assertFalse([line for line in lines if "Recv:" in line or "Send:" in line])  # "events" only


class UdpTest(unittest.TestCase):
    def test_broadcasts_arrive_whole(self):
        if os.environ.get("NETSERVER_NETNS") != "1":
            self.skipTest("UDP broadcast is sent only inside a private network namespace (python_wrapper_udp_test)")
        listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        listener.bind(("0.0.0.0", 0))
        listener.settimeout(TIMEOUT)
        with serving(Journal()) as server:
            server.init_udp(listener.getsockname()[1])
            for payload in (b"hello", b"a\0b\0\0c", b""):
                with self.subTest(payload=payload):
                    self.assertTrue(server.udp_broadcast(payload))
                    self.assertEqual(listener.recvfrom(65536)[0], payload)
        listener.close()


def setUpModule():
    netserver.set_log_dir(LIB, ARGS.log_dir)
    netserver.set_log_lines(LIB, "events")
    netserver.set_log_body(LIB, 0)
    netserver.set_log_max_size(LIB, 1 << 20)
    netserver.set_log_max_files(LIB, 3)
    netserver.set_log_keep_free(LIB, "10%")


def tearDownModule():
    shutil.rmtree(ARGS.log_dir, ignore_errors=True)


def main():
    global ARGS, LIB
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", required=True)
    parser.add_argument("--version-header", required=True)
    parser.add_argument("--log-dir", required=True)
    ARGS, rest = parser.parse_known_args()
    shutil.rmtree(ARGS.log_dir, ignore_errors=True)
    LIB = netserver.load(ARGS.library)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
