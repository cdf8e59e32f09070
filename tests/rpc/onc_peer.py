#!/usr/bin/env python3
"""Independent ONC RPC peer of the endpoint's ONC port: builds record-marked
calls by hand (struct only) and checks the replies, and that malformed records
close their connection while the endpoint keeps serving. Usage:
onc_peer.py ONCPORT. Exit status 0 when all pass.

Record: BE32 mark (top bit: last fragment, low 31 bits: length), then the call:
BE32 xid, msg type (0 call), RPC version (2), program, version, procedure,
credential (flavor, length, body padded to 4), verifier (same), arguments.
Reply: xid, msg type 1, reply stat 0 (accepted), verifier, accept stat 0, results."""
import socket
import struct
import sys

PORT = int(sys.argv[1])
PROG = 200100  # the test server's ONC echo program
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def call_body(xid, prog=PROG, vers=1, proc=1, args=b"", msgtype=0, rpcvers=2):
    return (struct.pack(">6I", xid, msgtype, rpcvers, prog, vers, proc) +
            struct.pack(">4I", 0, 0, 0, 0) + args)


def record(body, length=None):
    n = len(body) if length is None else length
    return struct.pack(">I", 0x80000000 | n) + body


def connect():
    s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def recv_exact(s, n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError("closed after %d of %d bytes" % (len(b), n))
        b += c
    return b


def read_reply(s):
    mark, = struct.unpack(">I", recv_exact(s, 4))
    return recv_exact(s, mark & 0x7FFFFFFF), mark


def closed_by_peer(s, timeout=3.0):
    s.settimeout(timeout)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False
    finally:
        s.close()


def good_call(s, xid, args):
    s.sendall(record(call_body(xid, args=args)))
    body, mark = read_reply(s)
    check(mark & 0x80000000, "reply is the last fragment")
    rxid, mtype, stat, vflav, vlen, astat = struct.unpack(">6I", body[:24])
    check((rxid, mtype, stat, vflav, vlen, astat) == (xid, 1, 0, 0, 0, 0),
          "reply header %r" % ((rxid, mtype, stat, vflav, vlen, astat),))
    check(body[24:] == args, "reply echoes the arguments")


def serving():
    s = connect()
    try:
        good_call(s, 99, b"still serving")
        return True
    except (OSError, EOFError) as e:
        check(False, "endpoint stopped serving: %s" % e)
        return False
    finally:
        s.close()


# Good calls, two on one connection, and the shortest record (bare call header).
s = connect()
good_call(s, 1, b"hello!!!")
good_call(s, 2, bytes(range(256)) * 4)
s.sendall(record(struct.pack(">6I", 3, 0, 2, PROG, 1, 1)))
body, _ = read_reply(s)
check(struct.unpack(">I", body[:4])[0] == 3, "bare 24-byte call served")
s.close()

# The NFSv3 WRITE exception: the record's bytes beyond one read are data, read
# by the program from the socket; the connection then goes on with the next record.
s = connect()
payload = bytes((i * 31 + 7) & 0xFF for i in range(6000))
body = call_body(20, prog=100003, vers=3, proc=7, args=payload)
s.sendall(record(body))
reply, _ = read_reply(s)
fields = struct.unpack(">9I", reply[:36])
xor = 0
for b in body[1536:]:
    xor ^= b
check(fields[:6] == (20, 1, 0, 0, 0, 0), "write reply header %r" % (fields[:6],))
check(fields[6:] == (0, len(body) - 1536, xor), "write data as read %r" % (fields[6:],))
good_call(s, 21, b"after the write")
s.close()

bad = [
    ("length too long", record(call_body(10), length=131572)),
    ("length too short", record(call_body(11)[:23])),
    ("reply sent as a call", record(call_body(12, msgtype=1))),
    ("RPC version 3", record(call_body(13, rpcvers=3))),
    ("unknown program", record(call_body(14, prog=200199))),
    ("record beyond one read", record(call_body(15, args=b"x" * 2000))),
]
for what, data in bad:
    s = connect()
    s.sendall(data)
    check(closed_by_peer(s), what + ": connection closed")
    serving()

if failures:
    print("%d failures" % len(failures))
    sys.exit(1)
print("all ONC checks passed")
