#!/usr/bin/env python3
"""Independent view of the secure RPC wire, for the secure transport tests.

relay TARGET_PORT OUTDIR [DUP]
    Listens on 127.0.0.2 (prints "PORT <n>"), forwards every connection to
    127.0.0.2:TARGET_PORT and records both directions (OUTDIR/c2s-<i>.bin,
    OUTDIR/s2c-<i>.bin). With DUP = n, the n-th frame of the first connection
    from the client is sent twice (a replay). When the server closes a
    connection, "server-closed <i>" is appended to OUTDIR/events. Runs until its
    standard input closes.

decode OUTDIR USERKEY_HEX
    Cuts the recorded frames of connection 0 (secure layout: BE32 total length,
    flags, LE24 ticket length, BE16 header length, LE24 message length, two check
    bytes, ticket, header, message, data) and opens header and message with
    python3-cryptography's AES-GCM (envelope: 16-byte IV | ciphertext | 16-byte
    tag): with the user key while the handshake runs, then with the session key
    from the handshake reply, following proposed next keys. Prints one JSON line
    per frame."""
import json
import importlib
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def load_protos():
    src = os.environ["VELK_SOURCE_DIR"]
    protoc = os.environ.get("VELK_PROTOC", "protoc")
    tmp = tempfile.mkdtemp(prefix="velk-relay-")
    names = ["proto/" + n for n in sorted(os.listdir(os.path.join(src, "proto")))
             if n.endswith(".proto")]
    subprocess.check_call([protoc, "-I", src, "--python_out", tmp] + names, cwd=src)
    open(os.path.join(tmp, "proto", "__init__.py"), "a").close()
    sys.path.insert(0, tmp)
    # Every module is loaded now, so that the generated files can go at once.
    for n in names:
        importlib.import_module("proto." + os.path.basename(n)[:-len(".proto")] + "_pb2")
    sys.path.remove(tmp)
    shutil.rmtree(tmp, ignore_errors=True)


def frames_of(data):
    out = []
    pos = 0
    while pos + 4 <= len(data):
        (total,) = struct.unpack(">I", data[pos:pos + 4])
        if pos + 4 + total > len(data):
            break
        out.append(data[pos:pos + 4 + total])
        pos += 4 + total
    return out


def relay(target, outdir, dup):
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.2", 0))
    ls.listen(16)
    print("PORT %d" % ls.getsockname()[1], flush=True)
    lock = threading.Lock()
    counter = [0]

    def pump_c2s(idx, a, b):
        buf = b""
        n = 0
        with open(os.path.join(outdir, "c2s-%d.bin" % idx), "ab") as log:
            while True:
                d = a.recv(65536)
                if not d:
                    break
                log.write(d)
                log.flush()
                buf += d
                fs = frames_of(buf)
                for f in fs:
                    n += 1
                    b.sendall(f)
                    if idx == 0 and n == dup:
                        b.sendall(f)
                    buf = buf[len(f):]
        try:
            b.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def pump_s2c(idx, a, b):
        with open(os.path.join(outdir, "s2c-%d.bin" % idx), "ab") as log:
            while True:
                try:
                    d = a.recv(65536)
                except OSError:
                    d = b""
                if not d:
                    break
                log.write(d)
                log.flush()
                b.sendall(d)
        with lock, open(os.path.join(outdir, "events"), "a") as ev:
            ev.write("server-closed %d\n" % idx)
        try:
            b.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def accept_loop():
        while True:
            c, _ = ls.accept()
            with lock:
                idx = counter[0]
                counter[0] += 1
            s = socket.create_connection(("127.0.0.2", target))
            threading.Thread(target=pump_c2s, args=(idx, c, s), daemon=True).start()
            threading.Thread(target=pump_s2c, args=(idx, s, c), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    sys.stdin.read()


def open_env(key, env):
    if len(env) < 32:
        return None
    try:
        return AESGCM(key).decrypt(env[:16], env[16:], None)
    except Exception:
        return None


def decode(outdir, user_key):
    load_protos()
    from proto import rpcheader_pb2, security_pb2  # noqa: E402

    def parse(fr):
        total, flags = struct.unpack(">IB", fr[:5])
        tlen = fr[5] | fr[6] << 8 | fr[7] << 16
        (hlen,) = struct.unpack(">H", fr[8:10])
        mlen = fr[10] | fr[11] << 8 | fr[12] << 16
        p = 15 + tlen
        return dict(total=total, flags=flags, tlen=tlen, hxor=fr[13], mxor=fr[14],
                    hdr=fr[p:p + hlen], msg=fr[p + hlen:p + hlen + mlen])

    c2s = frames_of(open(os.path.join(outdir, "c2s-0.bin"), "rb").read())
    s2c = frames_of(open(os.path.join(outdir, "s2c-0.bin"), "rb").read())
    state = {"session": None, "next": None, "gen": -1}

    def try_open(f):
        cands = []
        if state["session"] is not None:
            cands.append(("session", state["session"]))
        if state["next"] is not None:
            cands.append(("next", state["next"]))
        cands.append(("user", user_key))
        for name, k in cands:
            h = open_env(k, f["hdr"])
            if h is None:
                continue
            m = open_env(k, f["msg"]) if f["msg"] else b""
            if name == "next":
                state["session"], state["next"] = state["next"], None
                state["gen"] += 1
            return name, h, m
        return None, None, None

    # Replies follow their requests on one connection; take them in order.
    seq = []
    i = j = 0
    while i < len(c2s) or j < len(s2c):
        if i < len(c2s):
            seq.append(("c2s", c2s[i]))
            i += 1
        if j < len(s2c):
            seq.append(("s2c", s2c[j]))
            j += 1
    for direction, raw in seq:
        f = parse(raw)
        name, h, m = try_open(f)
        rec = dict(dir=direction, encrypted=bool(f["flags"] & 1), ticketLen=f["tlen"],
                   hdrXor=f["hxor"], msgXor=f["mxor"], key=name, gen=state["gen"])
        if h is not None:
            hdr = rpcheader_pb2.RpcHeader()
            hdr.ParseFromString(h)
            rec.update(prog=hdr.program_proc >> 16, proc=hdr.program_proc & 0xFFFF,
                       request=hdr.request, seq=hdr.sequence, hasSessionKey=hdr.HasField("sessionKey"),
                       hasNextKey=hdr.HasField("nextSessionKey"), msgLen=len(m))
            if rec["prog"] == 4001 and not hdr.request:
                resp = security_pb2.AuthenticationResp()
                resp.ParseFromString(m)
                rec["challengeResponse"] = resp.challengeResponse
                rec["replyHex"] = m.hex()  # the plain reply message, a fuzz seed
                state["session"] = resp.sessionKey.key
                state["gen"] = 0
            if rec["prog"] == 4001 and hdr.request:
                req = security_pb2.AuthenticationReq()
                req.ParseFromString(m)
                rec["challenge"] = req.challenge
            if hdr.HasField("nextSessionKey") and state["next"] is None:
                state["next"] = hdr.nextSessionKey.key
            if rec["prog"] == 2345 and not hdr.request:
                from proto import cldb_pb2  # noqa: E402
                r = cldb_pb2.GetServerKeyResponse()
                r.ParseFromString(m)
                rec["status"] = r.status
                rec["serverKeyLen"] = len(r.serverKey.key)
        print(json.dumps(rec), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "relay":
        relay(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 0)
    else:
        decode(sys.argv[2], bytes.fromhex(sys.argv[3]))
