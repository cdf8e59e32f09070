#!/usr/bin/env python3
"""Independent peer of the RPC endpoint: frames calls by hand (struct and the
python protobuf classes of our .proto files) and checks the replies and the
handling of malformed frames. Usage: peer.py PORT. Exit status 0 when all pass.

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
import time

SRC = os.environ["VELK_SOURCE_DIR"]
PROTOC = os.environ.get("VELK_PROTOC", "protoc")
TMP = tempfile.mkdtemp(prefix="velk-peer-")
subprocess.check_call([PROTOC, "-I", SRC, "--python_out", TMP, "proto/rpcheader.proto",
                       "proto/security.proto", "proto/rpcadminserver.proto",
                       "tests/rpc/echo.proto"], cwd=SRC)
for d in ("proto", "tests", "tests/rpc"):
    open(os.path.join(TMP, d, "__init__.py"), "a").close()
sys.path.insert(0, TMP)
from proto import rpcheader_pb2, rpcadminserver_pb2  # noqa: E402
from tests.rpc import echo_pb2  # noqa: E402

shutil.rmtree(TMP, ignore_errors=True)  # the modules are loaded

PORT = int(sys.argv[1])
ADMIN = 3001
ECHO = 9100
failures = []
seq = [0]


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def xor(b):
    x = 0
    for c in b:
        x ^= c
    return x


def header(prog, proc, callid, request=True, epoch=12345, sequence=None, version=1):
    h = rpcheader_pb2.RpcHeader()
    h.version = version
    h.epoch = epoch
    h.program_proc = (prog << 16) | proc
    seq[0] += 1
    h.sequence = seq[0] if sequence is None else sequence
    h.callid = callid
    h.request = request
    return h


def frame(hdr, msg=b"", data=b"", hx=None, mx=None, hlen=None, mlen=None, total=None):
    hdr = hdr if isinstance(hdr, bytes) else hdr.SerializeToString()
    rest = (struct.pack(">H", len(hdr) if hlen is None else hlen) +
            struct.pack("<I", len(msg) if mlen is None else mlen)[:3] +
            bytes([xor(hdr) if hx is None else hx, xor(msg) if mx is None else mx]))
    body = rest + hdr + msg + data
    return struct.pack(">I", len(body) if total is None else total) + body


def connect():
    s = socket.create_connection(("127.0.0.1", PORT), timeout=3)
    s.settimeout(3)
    return s


def recv_exact(s, n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError("closed after %d of %d bytes" % (len(b), n))
        b += c
    return b


def read_frame(s):
    total, = struct.unpack(">I", recv_exact(s, 4))
    rest = recv_exact(s, total)
    hlen, = struct.unpack(">H", rest[0:2])
    mlen = rest[2] | (rest[3] << 8) | (rest[4] << 16)
    hx, mx = rest[5], rest[6]
    hdr = rest[7:7 + hlen]
    msg = rest[7 + hlen:7 + hlen + mlen]
    data = rest[7 + hlen + mlen:]
    check(10 <= hlen <= 150, "reply header length %d in 10..150" % hlen)
    check(xor(hdr) == hx, "reply header check byte")
    check(xor(msg) == mx, "reply message check byte")
    h = rpcheader_pb2.RpcHeader()
    h.ParseFromString(hdr)
    return h, msg, data


def call(s, prog, proc, req, data=b"", callid=7):
    h = header(prog, proc, callid)
    s.sendall(frame(h, req.SerializeToString() if hasattr(req, "SerializeToString") else req, data))
    rh, msg, rdata = read_frame(s)
    check(not rh.request, "reply is not a request")
    check(rh.callid == h.callid and rh.sequence == h.sequence and rh.epoch == h.epoch,
          "reply carries the request's call id, sequence and epoch")
    return rh, msg, rdata


def closed_by_peer(s, timeout=3.0):
    s.settimeout(timeout)
    try:
        while True:
            b = s.recv(4096)
            if not b:
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


def trace(s, level=None):
    r = rpcadminserver_pb2.RpcTraceRequest()
    if level is not None:
        r.level = level
    rh, msg, _ = call(s, ADMIN, 1, r)
    check(rh.program_proc == (ADMIN << 16) | 1, "trace reply program_proc")
    t = rpcadminserver_pb2.RpcTraceResponse()
    t.ParseFromString(msg)
    return t


def endpoint_alive():
    s = connect()
    t = trace(s, -1)
    s.close()
    return t.status == 0


# ---- program 3001 ----
s = connect()
t = trace(s, -1)
check(t.status == 0 and t.level == 0, "trace level read: %s" % t)
check(trace(s, 3).level == 3, "trace level set to 3")
check(trace(s, -1).level == 3, "trace level -1 keeps 3")
check(trace(s).level == 0, "a request without level sets 0")
# Several requests written at once are all answered, in order.
burst = b"".join(frame(header(ADMIN, 1, 100 + i),
                       rpcadminserver_pb2.RpcTraceRequest(level=-1).SerializeToString())
                 for i in range(20))
s.sendall(burst)
ids = [read_frame(s)[0].callid for _ in range(20)]
check(sorted(ids) == list(range(100, 120)), "20 pipelined requests answered: %s" % ids)
# An unparsable trace request gets status 22 and the connection stays.
rh, msg, _ = call(s, ADMIN, 1, b"\xff\xff\xff")
t = rpcadminserver_pb2.RpcTraceResponse()
t.ParseFromString(msg)
check(t.status == 22, "unparsable trace request gives 22")

q = rpcadminserver_pb2.QueryBindingsRequest()
rh, msg, _ = call(s, ADMIN, 2, q)
r = rpcadminserver_pb2.QueryBindingsResponse()
r.ParseFromString(msg)
mine = [c for c in r.connections if c.ip == 0x7F000001 and c.anon]
check(r.status == 0 and len(mine) >= 1 and not r.hasMore, "listing shows our connection: %s" % r)
rh, msg, _ = call(s, ADMIN, 2, q)
r2 = rpcadminserver_pb2.QueryBindingsResponse()
r2.ParseFromString(msg)
check(r2.status == 11, "second listing within 2 s gives 11, got %d" % r2.status)
rh, msg, _ = call(s, ADMIN, 2, rpcadminserver_pb2.QueryBindingsRequest(start=1000))
r3 = rpcadminserver_pb2.QueryBindingsResponse()
r3.ParseFromString(msg)
check(r3.status == 0 and not r3.hasMore and len(r3.connections) == 0, "page beyond the end")
time.sleep(2.2)
rh, msg, _ = call(s, ADMIN, 2, rpcadminserver_pb2.QueryBindingsRequest(start=5))
r4 = rpcadminserver_pb2.QueryBindingsResponse()
r4.ParseFromString(msg)
check(r4.status == 22, "paging after the snapshot expired gives 22, got %d" % r4.status)

rh, msg, _ = call(s, ADMIN, 3, b"")
rb = rpcadminserver_pb2.RemoveBindingResponse()
rb.ParseFromString(msg)
check(rb.status == 22, "remove without host does not parse: 22")
rh, msg, _ = call(s, ADMIN, 3, rpcadminserver_pb2.RemoveBindingRequest(host=0x0A090807))
rb.ParseFromString(msg)
check(rb.status == 2, "remove of an unknown host gives 2, got %d" % rb.status)

# Unknown procedure: a reject (program 1, procedure 2); the connection stays.
rh, msg, _ = call(s, ADMIN, 9, b"")
check(rh.program_proc == (1 << 16) | 2 and msg == b"", "unknown procedure rejected with 1.2")
check(trace(s, -1).status == 0, "connection usable after a reject")

# A frame of length 0, then a request: served.
s.sendall(struct.pack(">I", 0) + b"\0" * 7)
check(trace(s, -1).status == 0, "request after a zero frame")
# A reply nobody waits for is dropped; the connection stays.
s.sendall(frame(header(ADMIN, 1, 99, request=False), b"", b"stale data"))
check(trace(s, -1).status == 0, "request after a stray reply")
s.close()

# ---- the echo program: messages of every size, data both ways ----
s = connect()
for size in (0, 10, 1400, 1536 - 11 - 4, 1536 - 11 - 3, 3000, 200000):
    req = echo_pb2.EchoRequest(payload=b"p" * size, echoData=True)
    data = bytes((i * 13) & 0xFF for i in range(size // 2))
    rh, msg, rdata = call(s, ECHO, 1, req, data)
    e = echo_pb2.EchoResponse()
    e.ParseFromString(msg)
    check(e.status == 0 and e.payload == req.payload and rdata == data and
          e.requestDataLen == len(data), "echo of %d bytes with %d data bytes" % (size, len(data)))
rh, msg, rdata = call(s, ECHO, 1, echo_pb2.EchoRequest(replyDataLen=70000))
check(rdata == bytes((i * 7 + 3) & 0xFF for i in range(70000)), "70000 reply data bytes")
rh, msg, _ = call(s, ECHO, 4, echo_pb2.EchoRequest())
check(rh.program_proc == (1 << 16) | 2, "reject switch gives program 1 procedure 2")
s.close()

# ---- malformed frames: each closes its connection; the endpoint goes on ----
good_hdr = header(ADMIN, 1, 5).SerializeToString()
no_callid = rpcheader_pb2.RpcHeader(version=1, epoch=1, program_proc=ADMIN << 16 | 1,
                                    sequence=1, request=True).SerializePartialToString()
bad = [
    ("total length 11", struct.pack(">I", 11) + b"\0" * 11),
    ("total length above the limit", struct.pack(">I", 0x82010008) + b"\0" * 7),
    ("header length 9", frame(good_hdr[:9], hlen=9)),
    ("header length 151", frame(b"\x08" * 151)),
    ("lengths all wrong", frame(good_hdr, b"abc", total=7 + len(good_hdr) + 2)),
    ("bad header check byte", frame(good_hdr, hx=xor(good_hdr) ^ 1)),
    ("bad message check byte", frame(good_hdr, b"\x08\x01", mx=0x55)),
    ("header does not parse", frame(b"\xff" * 20)),
    ("header lacks callid", frame(no_callid)),
    ("header version 2", frame(header(ADMIN, 1, 5, version=2))),
    ("unknown program", frame(header(4242, 1, 5))),
]
for name, raw in bad:
    c = connect()
    c.sendall(raw)
    check(closed_by_peer(c), "%s: connection closed" % name)
    c.close()
    check(endpoint_alive(), "%s: endpoint still serves" % name)

# Truncated frames: a peer that closes mid-frame, and one that stalls mid-frame
# while others are served.
c = connect()
f = frame(good_hdr, rpcadminserver_pb2.RpcTraceRequest(level=-1).SerializeToString())
c.sendall(f[:len(f) // 2])
c.shutdown(socket.SHUT_WR)
check(closed_by_peer(c), "truncated frame then end of stream: closed")
c.close()
stall = connect()
stall.sendall(f[:9])
check(endpoint_alive(), "a stalled half frame does not stall others")
stall.sendall(f[9:])
h, msg, _ = read_frame(stall)
check(h.callid == 5, "the stalled frame completes when its bytes come")
stall.close()
big = connect()
big.sendall(frame(header(ECHO, 1, 6), b"\x0a\x05hello", b"x" * 100000)[:50000])
check(endpoint_alive(), "a request whose data stall does not stall others")
big.close()
check(endpoint_alive(), "endpoint serves after all malformed input")

print("peer: %d failures" % len(failures), flush=True)
sys.exit(1 if failures else 0)
