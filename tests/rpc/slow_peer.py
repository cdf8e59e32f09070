#!/usr/bin/env python3
"""A slow echo server of program 9100, independent of the library: plain frames
cut and built by hand (struct and the python protobuf classes of our .proto
files). Prints "PORT <n>" once listening on 127.0.0.1 and exits when its
standard input closes.

Each connection's requests are answered in the order they came, each reply
(the request's payload echoed) written in pieces of CHUNK bytes with PAUSE
seconds between them, so that a large reply takes a while to arrive. A request
whose payload is "silent" is never answered.

Plain frame: BE32 total length (bytes after it), BE16 header length, LE24
message length, XOR of the header bytes, XOR of the message bytes, header
(RpcHeader), message, data."""
import os
import queue
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

CHUNK = 65536
PAUSE = 0.01

SRC = os.environ.get("VELK_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROTOC = os.environ.get("VELK_PROTOC", "protoc")
TMP = tempfile.mkdtemp(prefix="velk-slow-peer-")
subprocess.check_call([PROTOC, "-I", SRC, "--python_out", TMP, "proto/rpcheader.proto",
                       "proto/security.proto", "tests/rpc/echo.proto"], cwd=SRC)
for d in ("proto", "tests", "tests/rpc"):
    open(os.path.join(TMP, d, "__init__.py"), "a").close()
sys.path.insert(0, TMP)
from proto import rpcheader_pb2  # noqa: E402
from tests.rpc import echo_pb2  # noqa: E402

shutil.rmtree(TMP, ignore_errors=True)  # the modules are loaded


def xor(b):
    x = 0
    for c in b:
        x ^= c
    return x


def frame(hdr, msg):
    hdr = hdr.SerializeToString()
    rest = struct.pack(">H", len(hdr)) + struct.pack("<I", len(msg))[:3] + bytes([xor(hdr),
                                                                                  xor(msg)])
    body = rest + hdr + msg
    return struct.pack(">I", len(body)) + body


def recv_exact(s, n):
    b = bytearray()
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            return None
        b += c
    return bytes(b)


def read_request(s):
    """(header, EchoRequest) of the next frame, or None at the end of the stream."""
    n = recv_exact(s, 4)
    if n is None:
        return None
    rest = recv_exact(s, struct.unpack(">I", n)[0])
    if rest is None:
        return None
    hlen = struct.unpack(">H", rest[0:2])[0]
    mlen = struct.unpack("<I", rest[2:5] + b"\0")[0]
    h = rpcheader_pb2.RpcHeader()
    h.ParseFromString(rest[7:7 + hlen])
    m = echo_pb2.EchoRequest()
    m.ParseFromString(rest[7 + hlen:7 + hlen + mlen])
    return h, m


def serve(s):
    replies = queue.Queue()

    def writer():
        while True:
            f = replies.get()
            if f is None:
                return
            try:
                for off in range(0, len(f), CHUNK):
                    s.sendall(f[off:off + CHUNK])
                    time.sleep(PAUSE)
            except OSError:
                return

    w = threading.Thread(target=writer, daemon=True)
    w.start()
    while True:
        r = read_request(s)
        if r is None:
            break
        h, m = r
        if m.payload == b"silent":
            continue
        h.request = False
        h.ClearField("port")
        del h.ipaddr[:]
        resp = echo_pb2.EchoResponse()
        resp.status = 0
        resp.payload = m.payload
        replies.put(frame(h, resp.SerializeToString()))
    replies.put(None)
    w.join()
    s.close()


def main():
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0))
    ls.listen(8)
    print("PORT %d" % ls.getsockname()[1], flush=True)

    def accept():
        while True:
            s, _ = ls.accept()
            threading.Thread(target=serve, args=(s,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    while sys.stdin.buffer.read(64):
        pass
    os._exit(0)


main()
