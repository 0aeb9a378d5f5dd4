"""The wire format for the Python checks: a message is a 4-byte
little-endian length and that many bytes."""

import struct


def frame(body):
    return struct.pack("<I", len(body)) + body


def read_exact(sock, count):
    """`count` bytes from `sock`; ConnectionError when it closes first."""
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionError("connection closed after %d of %d bytes" % (len(data), count))
        data += chunk
    return data


def read_frame(sock):
    (length,) = struct.unpack("<I", read_exact(sock, 4))
    return read_exact(sock, length)
