#!/usr/bin/env python3
"""A peer of program 9100 that does to each call what its payload asks,
independent of the library: plain frames cut and built by hand (struct and the
python protobuf classes of our .proto files). Listens on 127.0.0.1 and
127.0.0.2 at one port, prints "PORT <n>" and exits when its standard input
closes.

Payloads (anything else is echoed back with status 0):
  "silent"          never answered.
  "stall N"         a reply with a message of N bytes, cut in the middle of its
                    message; nothing more is written on that connection.
  "fin WHERE"       the connection is shut for writing (a FIN) before any byte
                    of the reply (WHERE "none"), in the middle of its header
                    ("header"), of its message ("message") or of its data
                    ("data", replyDataLen bytes; the FIN follows 300 ms
                    after the first half of the data).
  "drop"            the connection is closed, the call never answered.
  "other"           the connection is closed; 300 ms later the reply goes out
                    on another connection of the same client, if there is one.
  "pair N T/I/K"    calls started in pairs (K 0, then K 1): the reply's status
                    is 1 when K 1 came before its K 0 on the connection, else
                    0; the connection is closed once N such calls are answered.
  "conns"           the reply's payload is the number of open connections.

Plain frame: BE32 total length (bytes after it), BE16 header length, LE24
message length, XOR of the header bytes, XOR of the message bytes, header
(RpcHeader), message, data."""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SRC = os.environ.get("VELK_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROTOC = os.environ.get("VELK_PROTOC", "protoc")
TMP = tempfile.mkdtemp(prefix="velk-scripted-peer-")
subprocess.check_call([PROTOC, "-I", SRC, "--python_out", TMP, "proto/rpcheader.proto",
                       "proto/security.proto", "tests/rpc/echo.proto"], cwd=SRC)
for d in ("proto", "tests", "tests/rpc"):
    open(os.path.join(TMP, d, "__init__.py"), "a").close()
sys.path.insert(0, TMP)
from proto import rpcheader_pb2  # noqa: E402
from tests.rpc import echo_pb2  # noqa: E402

shutil.rmtree(TMP, ignore_errors=True)  # the modules are loaded

lock = threading.Lock()
conns = []  # open connections, oldest first


class Conn:
    def __init__(self, s):
        self.s = s
        self.wlock = threading.Lock()
        self.open = True
        self.stalled = False
        self.pairs_seen = set()
        self.pairs_answered = 0

    def write(self, b):
        with self.wlock:
            if self.open:
                try:
                    self.s.sendall(b)
                except OSError:
                    pass

    def close(self):
        with lock:
            if self in conns:
                conns.remove(self)
        with self.wlock:
            if self.open:
                self.open = False
                try:
                    self.s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


def xor(b):
    x = 0
    for c in b:
        x ^= c
    return x


def frame(hdr, msg, data=b""):
    hdr = hdr.SerializeToString()
    rest = struct.pack(">H", len(hdr)) + struct.pack("<I", len(msg))[:3] + bytes([xor(hdr),
                                                                                  xor(msg)])
    body = rest + hdr + msg + data
    return struct.pack(">I", len(body)) + body, 11 + len(hdr)


def recv_exact(s, n):
    b = bytearray()
    while len(b) < n:
        try:
            c = s.recv(n - len(b))
        except OSError:
            return None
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


def reply_header(h):
    r = rpcheader_pb2.RpcHeader()
    r.CopyFrom(h)
    r.request = False
    r.ClearField("port")
    del r.ipaddr[:]
    return r


def reply(h, payload, status=0, data=b""):
    resp = echo_pb2.EchoResponse()
    resp.status = status
    resp.payload = payload
    return frame(reply_header(h), resp.SerializeToString(), data)


def answer(c, h, m):
    words = m.payload.decode("latin-1").split()
    cmd = words[0] if words else ""
    if c.stalled or cmd == "silent":
        return
    if cmd == "stall":
        f, hdr_end = reply(h, b"x" * int(words[1]))
        c.stalled = True
        c.write(f[:hdr_end + int(words[1]) // 2])
    elif cmd == "fin":
        data = bytes((i * 7 + 3) & 0xFF for i in range(m.replyDataLen))
        f, hdr_end = reply(h, m.payload, data=data)
        cut = {"none": 0, "header": 14, "message": hdr_end + 2,
               "data": len(f) - len(data) // 2}[words[1]]
        c.write(f[:cut])
        if words[1] == "data":
            time.sleep(0.3)  # the caller is reading the data by then
        with c.wlock:
            c.s.shutdown(socket.SHUT_WR)
    elif cmd == "drop":
        c.close()
    elif cmd == "other":
        c.close()
        time.sleep(0.3)
        with lock:
            others = [o for o in conns if o is not c]
        if others:
            others[0].write(reply(h, m.payload)[0])
    elif cmd == "conns":
        with lock:
            n = len(conns)
        c.write(reply(h, str(n).encode())[0])
    elif cmd == "pair":
        n = int(words[1])
        t, i, k = words[2].split("/")
        bad = k == "1" and (t, i) not in c.pairs_seen
        c.pairs_seen.add((t, i))
        c.write(reply(h, m.payload, status=1 if bad else 0)[0])
        c.pairs_answered += 1
        if c.pairs_answered == n:
            c.close()
    else:
        c.write(reply(h, m.payload)[0])


def serve(s):
    c = Conn(s)
    with lock:
        conns.append(c)
    while True:
        r = read_request(s)
        if r is None:
            break
        answer(c, *r)
    c.close()
    s.close()


def listeners():
    """Two sockets at one port, on 127.0.0.1 and 127.0.0.2. The port the
    first address is given may be taken on the second one (other tests run at
    once): another is tried then."""
    for _ in range(100):
        first = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        first.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        first.bind(("127.0.0.1", 0))
        port = first.getsockname()[1]
        second = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        second.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            second.bind(("127.0.0.2", port))
        except OSError:
            first.close()
            second.close()
            continue
        return first, second, port
    raise SystemExit("no port free on both addresses")


def main():
    first, second, port = listeners()
    for ls in (first, second):
        ls.listen(64)
    print("PORT %d" % port, flush=True)

    def accept(ls):
        while True:
            s, _ = ls.accept()
            threading.Thread(target=serve, args=(s,), daemon=True).start()

    for ls in (first, second):
        threading.Thread(target=accept, args=(ls,), daemon=True).start()
    while sys.stdin.buffer.read(64):
        pass
    os._exit(0)


main()
