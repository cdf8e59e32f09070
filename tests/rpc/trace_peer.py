#!/usr/bin/env python3
"""Calls the trace program (777, procedure 1) of a process with frames made by
hand and checks the replies. Usage: trace_peer.py PORT; exit status 0 when all
pass. Plain frame: BE32 total length, BE16 header length, LE24 message length,
XOR of the header bytes, XOR of the message bytes, header, message."""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile

SRC = os.environ["VELK_SOURCE_DIR"]
PROTOC = os.environ.get("VELK_PROTOC", "protoc")
TMP = tempfile.mkdtemp(prefix="velk-tracepeer-")
subprocess.check_call([PROTOC, "-I", SRC, "--python_out", TMP, "proto/rpcheader.proto",
                       "proto/security.proto", "proto/gtrace.proto"], cwd=SRC)
open(os.path.join(TMP, "proto", "__init__.py"), "a").close()
sys.path.insert(0, TMP)
from proto import gtrace_pb2, rpcheader_pb2  # noqa: E402

shutil.rmtree(TMP, ignore_errors=True)  # the modules are loaded

PORT = int(sys.argv[1])
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def xor(b):
    x = 0
    for c in b:
        x ^= c
    return x


def recv_exact(s, n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError("closed")
        b += c
    return b


def call(s, req, callid, proc=1):
    h = rpcheader_pb2.RpcHeader()
    h.version = 1
    h.epoch = 99
    h.program_proc = (777 << 16) | proc
    h.sequence = callid
    h.callid = callid
    h.request = True
    hdr = h.SerializeToString()
    msg = req.SerializeToString()
    body = (struct.pack(">H", len(hdr)) + struct.pack("<I", len(msg))[:3] +
            bytes([xor(hdr), xor(msg)]) + hdr + msg)
    s.sendall(struct.pack(">I", len(body)) + body)
    total, = struct.unpack(">I", recv_exact(s, 4))
    rest = recv_exact(s, total)
    hlen, = struct.unpack(">H", rest[0:2])
    mlen = rest[2] | (rest[3] << 8) | (rest[4] << 16)
    rh = rpcheader_pb2.RpcHeader()
    rh.ParseFromString(rest[7:7 + hlen])
    check(rh.callid == callid and not rh.request, "reply matches call %d" % callid)
    resp = gtrace_pb2.GTraceResponse()
    resp.ParseFromString(rest[7 + hlen:7 + hlen + mlen])
    return resp


s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
s.settimeout(5)
r = call(s, gtrace_pb2.GTraceRequest(reqType=gtrace_pb2.info), 1)
check(r.status == 0 and len(r.modules) == 51 and list(r.levels)[0] == "FATAL", "info")
check(r.mode == "DEFAULT" and r.size == 2097152, "info mode and size")
r = call(s, gtrace_pb2.GTraceRequest(reqType=gtrace_pb2.setLevel, module="Client",
                                     level="DEBUG"), 2)
check(r.status == 0, "setLevel")
r = call(s, gtrace_pb2.GTraceRequest(reqType=gtrace_pb2.info), 3)
check([m.level for m in r.modules if m.name == "Client"] == ["DEBUG"], "level changed")
r = call(s, gtrace_pb2.GTraceRequest(reqType=gtrace_pb2.setMode, mode="bogus"), 4)
check(r.status == 22, "unknown mode refused")
r = call(s, gtrace_pb2.GTraceRequest(reqType=gtrace_pb2.print), 5)
check(r.status == 0, "print")
r = call(s, gtrace_pb2.GTraceRequest(reqType=gtrace_pb2.setSize, size=65536), 6)
check(r.status == 0 and r.size == 65536, "setSize")
s.close()
print("failures:", len(failures))
sys.exit(1 if failures else 0)
