#!/usr/bin/env python3
"""Writes the crafted seeds of the fuzz targets (those the test cluster does not
send): messages from protobuf text through `protoc --encode`, envelopes with
python3-cryptography (AES-256-GCM, 16-byte IV, IV | ciphertext | tag), block
checksums as the file server computes them. Run from anywhere:

    python3 fuzz/seeds/make_seeds.py [target ...]

Envelopes use a random IV, so every run writes other bytes of the same meaning.
"""
import os
import struct
import subprocess
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")
PROTO_FILES = ["proto/common.proto", "proto/security.proto", "proto/cldb.proto",
               "proto/fileserver.proto", "proto/dbserver.proto"]


def enc(msg_type, text):
    """The wire bytes of a message given as protobuf text format."""
    return subprocess.run(["protoc", "-I", ROOT, "--encode=velk.fs." + msg_type] + PROTO_FILES,
                          input=text.encode(), capture_output=True, check=True, cwd=ROOT).stdout


def seal(key, plain):
    iv = os.urandom(16)
    return iv + AESGCM(key).encrypt(iv, plain, None)


def u16(v):
    return struct.pack("<H", v)


def reply(msg=b"", data=b""):
    """One reply of the scripted server: u16 message length, message, u16 data length, data."""
    return u16(len(msg)) + msg + u16(len(data)) + data


TIMEOUT = u16(0xffff)
NOPROC = u16(0xfffe)


def block_checksum(b, lane=0):
    """XOR of the little-endian 32-bit words of b, its first byte at the given lane."""
    acc = 0
    for i, c in enumerate(b):
        acc ^= c << (8 * ((lane + i) & 3))
    return acc


def write(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def esc(b):
    return "".join("\\%03o" % c for c in b)


# ---- ticket_file: sealed tickets under the harness's server and CLDB key ----

def ticket_file():
    key = b"F" * 32
    for name, ktype, expiry in (("sealed_server", 1, 4102444800), ("sealed_cldb", 0, 4102444800),
                                ("sealed_expired", 1, 1000)):
        ticket = enc("Ticket", 'userCreds { uid: 1000 gids: 1000 gids: 20 userName: "fuzz" } '
                     'userKey { key: "%s" } expiryTime: %d creationTimeSec: 900 '
                     'maxRenewalDurationSec: 86400' % (esc(bytes(range(32))), expiry))
        desc = enc("TicketDescriptor", "keyType: %d" % ktype)
        write("ticket_file", name, bytes([len(desc)]) + desc + seal(key, ticket))


# ---- read_reply: the captured replies of the test cluster, sealed ----

def read_seed(name):
    """Header (flags, offset, length) and the one reply of a captured seed."""
    b = open(os.path.join(CORPUS, "read_reply", name), "rb").read()
    o = 5
    ml = b[o] | b[o + 1] << 8
    msg = b[o + 2:o + 2 + ml]
    o += 2 + ml
    dl = b[o] | b[o + 1] << 8
    return b[:5], msg, b[o + 2:o + 2 + dl]


def sealed_reply(msg, data, key, tamper=False, extra=0):
    env = seal(key, data)
    if tamper:
        env = env[:-1] + bytes([env[-1] ^ 1])
    # Fields of a message may follow it: the parser merges them in.
    msg += enc("ReadFileResponse", 'status: 0 encryptedLength: %d dataKey { key: "%s" }'
               % (len(env) + extra, esc(key)))
    return reply(msg, env)


def read_reply():
    key = os.urandom(32)
    for t in range(4):
        for span in ("5000_20000", "40000_19000", "8191_2", "0_16384"):
            if not os.path.exists(os.path.join(CORPUS, "read_reply", "t%d_%s" % (t, span))):
                continue
            head, msg, data = read_seed("t%d_%s" % (t, span))
            write("read_reply", "t%d_sealed_%s" % (t, span), head + sealed_reply(msg, data, key))
    # A reply whose tag does not verify, then the good one (the retry after a
    # failed check); a reply whose stated envelope length is not its data's.
    head, msg, data = read_seed("t1_5000_20000")
    write("read_reply", "t1_sealed_bad_tag_retry",
          head + sealed_reply(msg, data, key, tamper=True) + sealed_reply(msg, data, key))
    head, msg, data = read_seed("t0_40000_19000")
    write("read_reply", "t0_sealed_wrong_length", head + sealed_reply(msg, data, key, extra=16))


# ---- import_status: statuses of bucket (incremental) and segment imports ----

ESTALE, ERANGE, EIO, SPLIT = 116, 34, 5, 77


def import_status():
    ok_bucket = reply(enc("ImportBucketResponse", "status: 0"))
    incremental = 64 | 15  # 64 rows over the four partitions
    for name, replies in (
            ("incremental_erange", [reply(enc("ImportBucketResponse", "status: %d" % ERANGE))]
             + [ok_bucket] * 6),
            ("incremental_split", [reply(enc("ImportBucketResponse",
                                             'status: %d splitKey: "k000050"' % SPLIT))]
             + [ok_bucket] * 6),
            ("incremental_timeout", [TIMEOUT] + [ok_bucket] * 6),
            ("incremental_refused", [ok_bucket, reply(enc("ImportBucketResponse", "status: %d" % EIO))])):
        write("import_status", name, bytes([incremental]) + b"".join(replies))
    seg = lambda *st: reply(enc("ImportSegmentResponse", "status: 0 " + " ".join(
        "segments { status: %d%s }" % (x, ' splitKey: "k000020"' if x == SPLIT else "") for x in st)))
    for name, replies in (
            ("full_mixed", [seg(0, ERANGE), seg(0), seg(0), seg(0)]),
            ("full_split", [seg(SPLIT), seg(0), seg(0), seg(0), seg(0)]),
            ("full_short_list", [reply(enc("ImportSegmentResponse", "status: 0"))]),
            ("full_stale_all", [reply(enc("ImportSegmentResponse", "status: %d" % ESTALE)),
                                seg(0), seg(0), seg(0)])):
        write("import_status", name, bytes([15]) + b"".join(replies))


# ---- put_status: four rows (row00000, row00331, row00662, row00993) over
# tablets split at row00300 and row00700; the puts go in tablet order ----

EAGAIN, EACCES = 11, 13


def lookup(start, end, uniq=4, inum=1025):
    return reply(enc("TabletLookupResponse",
                     'status: 0 desc { fid { cid: 2049 cinum: %d uniq: %d } startKey: "%s" '
                     'endKey: "%s" } version: 1 numTotalTablets: 3' % (inum, uniq, start, end)))


def put(*rows, status=0):
    return reply(enc("PutResponse", "status: %d " % status + " ".join("row_status: %d" % r for r in rows)))


def put_status():
    t1, t2, t3 = lookup("", "row00300"), lookup("row00300", "row00700", 5, 1026), \
        lookup("row00700", "", 6, 1027)
    rows = [t1, t2, t3]
    t2new = lookup("row00300", "row00700", 9, 1030)
    for name, replies in (
            # The tablet moved: looked up again, a new fid, sent there.
            ("estale_reroute", [put(status=ESTALE), lookup("", "row00300", 8, 1029), put(0),
                                put(0, 0), put(0)]),
            # Looked up again, the same fid: the flush fails with ESTALE.
            ("estale_same_tablet", [put(status=ESTALE), t1, put(0, 0), put(0)]),
            ("erange_all", [put(0), put(ERANGE, ERANGE), t2new, put(0, 0), put(0)]),
            # The first row stored, the second out of range: it goes alone to
            # the tablet that holds it now.
            ("mixed_range", [put(0), put(0, ERANGE), lookup("row00500", "row00700", 10, 1031),
                             put(0), put(0)]),
            ("mixed_again", [put(0), put(EAGAIN, 0), put(0), put(0)]),
            ("again_all", [put(EAGAIN), put(0), put(0, 0), put(0)]),
            ("row_denied", [put(0), put(0, EACCES)]),
            ("row_count_short", [put(0), put(0)]),
            ("put_timeout", [TIMEOUT, put(0), put(0, 0), put(0)])):
        write("put_status", name, bytes([3]) + b"".join(rows + replies))


# ---- write_reply: the captured writes, then the layout of the next chunk
# group (GetFidMap) and the advice over the file (AdviseFile) ----

def write_reply():
    def seed(name):
        return open(os.path.join(CORPUS, "write_reply", name), "rb").read()

    def fidmap(cid, n, status=0):
        return reply(enc("GetFidMapResponse", "status: %d " % status + " ".join(
            "fid { cid: %d cinum: %d uniq: 1 }" % (cid, 2000 + i) for i in range(n))))
    advise = reply(enc("AdviseFileResponse", "status: 0")) * 3
    base = seed("chunk_alloc")
    # Chunk 0 of the group in the container the allocation reply described.
    write("write_reply", "chunk_alloc_map", base + fidmap(2051, 4) + advise)
    # Bit 6: the second chunk of the group, which the reply leaves out.
    write("write_reply", "chunk_alloc_map_hole", bytes([base[0] | 64]) + base[1:] + fidmap(2051, 1) + advise)
    write("write_reply", "chunk_alloc_map_refused", base + fidmap(2051, 4, status=EIO) + advise)
    write("write_reply", "two_chunks_map_other_cid", seed("two_chunks") + fidmap(2077, 4) + advise)


TARGETS = {"write_reply": write_reply, "ticket_file": ticket_file, "read_reply": read_reply, "import_status": import_status,
           "put_status": put_status}

if __name__ == "__main__":
    for t in sys.argv[1:] or TARGETS:
        TARGETS[t]()
