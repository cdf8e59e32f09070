#!/usr/bin/env python3
"""Writes the crafted seeds of the fuzz targets (those the test cluster does not
send): messages from protobuf text through `protoc --encode`, envelopes with
python3-cryptography (AES-256-GCM, 16-byte IV, IV | ciphertext | tag). The
sealed read replies and the write_reply layout seeds extend the captured seeds
of their targets, so a new capture is followed by a new run. Run from anywhere:

    python3 fuzz/seeds/make_seeds.py [target ...]

Envelopes use a random IV, so every run writes other bytes of the same meaning.
"""
import ctypes
import ctypes.util
import os
import struct
import subprocess
import sys
import zlib

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")
PROTO_FILES = ["proto/common.proto", "proto/security.proto", "proto/cldb.proto",
               "proto/fileserver.proto", "proto/dbserver.proto", "proto/rpcheader.proto"]


def enc(msg_type, text):
    """The wire bytes of a message given as protobuf text format."""
    r = subprocess.run(["protoc", "-I", ROOT, "--encode=velk.fs." + msg_type] + PROTO_FILES,
                       input=text.encode(), capture_output=True, cwd=ROOT)
    if r.returncode != 0:
        sys.exit("%s { %s }: %s" % (msg_type, text, r.stderr.decode()))
    return r.stdout


def seal(key, plain):
    iv = os.urandom(16)
    return iv + AESGCM(key).encrypt(iv, plain, None)


def u16(v):
    return struct.pack("<H", v)


def reply(msg=b"", data=b""):
    """One reply of the scripted server: u16 message length, message, u16 data length, data."""
    return u16(len(msg)) + msg + u16(len(data)) + data


TIMEOUT = u16(0xffff)  # the call timed out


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


def lz4_block(data):
    """An LZ4 block (Debian's liblz4)."""
    lib = ctypes.CDLL(ctypes.util.find_library("lz4"))
    out = ctypes.create_string_buffer(len(data) + 1024)
    n = lib.LZ4_compress_default(data, out, len(data), len(out))
    return out.raw[:n]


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
    # Bit 4: the harness makes the block checksums over what came, so that a
    # changed reply is opened rather than refused for its checksum.
    for t in range(4):
        for span in ("5000_20000", "40000_19000", "0_16384"):
            name = "t%d_%s" % (t, span)
            if os.path.exists(os.path.join(CORPUS, "read_reply", name)):
                b = open(os.path.join(CORPUS, "read_reply", name), "rb").read()
                write("read_reply", "t%d_crc_made_%s" % (t, span), bytes([b[0] | 16]) + b[1:])
    # A read that starts inside a block the server sends compressed: the
    # client expands the block and takes the part the read covers (seeds the
    # cluster does not send: it sends a partial first block plain). Bit 4
    # makes the checksums, so none is written here.
    block = bytes((i * 7 + i // 251) & 0xff for i in range(8192))
    block2 = bytes((i * 13 + 5) & 0xff for i in range(8192))
    for ctype, pack in ((3, zlib.compress), (2, lz4_block)):
        def info(b, last=False):
            return "blockInfo { length: %d crc: 0 iscompressed: true compressorType: %d }" % (len(b), ctype)
        one = pack(block)
        # 3000 bytes from 1000 into the second block of the file.
        msg = enc("ReadFileResponse", "status: 0 count: 3000 isremote: true " + info(one))
        write("read_reply", "compressed_inside_block_t%d" % ctype,
              bytes([16]) + u16(8192 + 1000) + u16(3000) + reply(msg, one))
        # From 5000 into it, on into the next block (whole), then 100 bytes of a third.
        two = pack(block2)
        msg = enc("ReadFileResponse", "status: 0 count: %d isremote: true %s %s %s"
                  % (3192 + 8192 + 100, info(one), info(two), info(one)))
        write("read_reply", "compressed_three_blocks_t%d" % ctype,
              bytes([16]) + u16(8192 + 5000) + u16(3192 + 8192 + 100) + reply(msg, one + two + one))
    # Bit 5: odd chunks (128 KiB) are holes; the read at 128 KiB + 100 asks
    # the file's size (Getattr) and reads zeros up to it.
    def getattr(size, status=0):
        return reply(enc("GetattrResponse", "status: %d attr { type: FTRegular mode: 420 size: %d }"
                         % (status, size)))
    hole = bytes([32 | 2]) + u16(100) + u16(5000)
    write("read_reply", "hole_sized", hole + getattr(140000))
    write("read_reply", "hole_cut_short", hole + getattr(131072 + 1000))
    write("read_reply", "hole_timeout_then_sized", hole + TIMEOUT + getattr(200000))
    write("read_reply", "hole_refused", hole + getattr(0, status=EIO))
    write("read_reply", "hole_no_size", hole + reply(enc("GetattrResponse", "status: 0")))
    # Bit 6: the file changes (its chunk map dropped, its data generation on)
    # and the range is read again: the hole now holds data, and a read that
    # took zeros from it before must ask the servers (bit 4 makes the
    # checksums). The byte after the first read: bit 0 the attributes age
    # past their freshness, bit 1 the file ends halfway into the range.
    def data_reply(n, fill):
        body = bytes((fill + i * 3) & 0xff for i in range(n))
        return reply(enc("ReadFileResponse", "status: 0 count: %d isremote: true blockInfo { length: %d crc: 0 }"
                         % (n, n)), body)
    again = bytes([64 | 32 | 16 | 2]) + u16(100) + u16(5000) + getattr(140000)
    write("read_reply", "hole_changed_read_again", again + bytes([0]) + data_reply(5000, 9))
    write("read_reply", "hole_changed_stale", again + bytes([1]) + data_reply(5000, 9))
    write("read_reply", "hole_changed_cut_stale",
          again + bytes([3]) + getattr(131072 + 4000) + data_reply(3900, 9))
    write("read_reply", "hole_changed_cut_fresh", again + bytes([2]) + data_reply(2500, 9))
    # Bit 7: by name, with no inode. The reply carries the file's fid and
    # attributes, from which the client opens the file.
    named = ("status: 0 count: %d isremote: true %s child { cid: 2049 cinum: 100 uniq: 1 } "
             "attr { type: FTRegular mode: 420 size: 300000 chunkSize: 131072 }")
    body = bytes((i * 5 + 1) & 0xff for i in range(5000))
    write("read_reply", "by_name", bytes([128 | 16]) + u16(100) + u16(5000)
          + reply(enc("ReadFileResponse", named % (5000, "blockInfo { length: 5000 crc: 0 }")), body))
    write("read_reply", "by_name_no_attrs", bytes([128 | 16]) + u16(100) + u16(5000)
          + reply(enc("ReadFileResponse", "status: 0 count: 5000 isremote: true blockInfo { length: 5000 crc: 0 }"),
                  body))
    # Above 64 KiB: the reply by name may carry no bytes, the rest then comes
    # through the file's chunk.
    write("read_reply", "by_name_above_64k", bytes([128 | 16 | 1]) + u16(100) + u16(5000)
          + reply(enc("ReadFileResponse", named % (0, "")))
          + reply(enc("ReadFileResponse", "status: 0 count: 5000 isremote: true blockInfo { length: 5000 crc: 0 }"),
                  body))
    # A reply by name whose child is no fid: the client reads the rest of
    # the range as a hole of fid 0.0.0 and returns zeros no server gave.
    pending("read_reply", "by_name_child_no_fid", bytes([128 | 16 | 1]) + u16(100) + u16(5000)
            + reply(enc("ReadFileResponse", "status: 0 count: 0 isremote: true child { } "
                        "attr { type: FTRegular mode: 420 size: 300000 }")))
    write("read_reply", "by_name_above_64k_whole", bytes([128 | 16 | 1]) + u16(100) + u16(5000)
          + reply(enc("ReadFileResponse", named % (5000, "blockInfo { length: 5000 crc: 0 }")), body))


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
    # One row; its first reply says "stored" but carries data no put expects,
    # which fails the call: the row is sent again and stored then.
    write("put_status", "stored_reply_with_data",
          bytes([0]) + t1 + reply(put(0)[2:-2], b"x") + put(0))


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

    def refused(b, n, status=EACCES):
        """b with the status of its n-th reply (a write reply, status 0 first) set."""
        o, k = 5, 0
        while True:
            ml = b[o] | b[o + 1] << 8
            if k == n:
                assert b[o + 2:o + 4] == b"\x08\x00"
                return b[:o + 3] + bytes([status]) + b[o + 4:]
            o += 2 + ml
            o += 2 + (b[o] | b[o + 1] << 8)
            k += 1
    # Writes the server refused for good: nothing of them is written.
    write("write_reply", "primary_refused", refused(seed("primary"), 0))
    write("write_reply", "chunk_alloc_refused", refused(seed("chunk_alloc"), 1))
    write("write_reply", "two_chunks_second_refused", refused(seed("two_chunks"), 3))
    write("write_reply", "two_chunks_first_refused", refused(seed("two_chunks"), 2))
    # A write reply carrying data no write expects fails its call: the write
    # goes again and is accepted by the next reply.
    b = seed("primary")
    ml = b[5] | b[6] << 8
    ok = b[7:7 + ml]
    write("write_reply", "primary_reply_with_data", b[:5] + reply(ok, b"x") + reply(ok))


# ---- meta_reply: the first byte picks the operation ----

EEXIST, ENOENT = 17, 2


def fid(cid, cinum, uniq=1):
    return "{ cid: %d cinum: %d uniq: %d }" % (cid, cinum, uniq)


DIR_ATTR = "attr { type: FTDirectory mode: 493 size: 4096 }"
FILE_ATTR = "attr { type: FTRegular mode: 420 size: 1234 }"
LINK_ATTR = "attr { type: FTSymlink mode: 511 size: 5 }"


def vol_attr(name):
    return 'attr { type: FTVolLink volname: "%s" volLinkAttr { type: VolLinkAttrTypeMirror } }' % name


def walk(pstatus, *results, status=0):
    return reply(enc("PathWalkPlusResponse", "status: %d pstatus: %s " % (status, pstatus) + " ".join(
        "presult { node %s %s }" % r for r in results)))


def readlink(target):
    return reply(enc("ReadlinkResponse", 'status: 0 symname: "%s"' % target))


def mkdir(child, status=0, attr=DIR_ATTR):
    return reply(enc("MkdirResponse", "status: %d child %s postChild%s" % (status, child, "A" + attr[1:])))


def readdir(eod, *ents):
    return reply(enc("ReaddirResponse", "status: 0 eod: %s " % ("true" if eod else "false") + " ".join(
        'ent { node %s name: "%s" cookie: %d %s }' % e for e in ents)))


def simple(msg, status=0, extra=""):
    return reply(enc(msg, "status: %d %s" % (status, extra)))


def fidmap4(first):
    return simple("GetFidMapResponse", extra=" ".join("fid %s" % fid(2049, first + i) for i in range(4)))


def pending(target, name, data):
    """An input that fails on the library as it is now: written into the folder
    FUZZ_PENDING names (when set), never into the corpus."""
    if not os.environ.get("FUZZ_PENDING"):
        return
    d = os.path.join(os.environ["FUZZ_PENDING"], target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def kv(*keys):
    return " ".join('kvMsg { key { type: VarKey varKey: "%s" } value: "v%s" }' % (k, k) for k in keys) + " "


def kv_more(cookie):
    return 'hasMore: true cookie { type: VarKey varKey: "%s" }' % cookie


def meta_reply():
    a, b, c = fid(2049, 100), fid(2049, 101), fid(2049, 102)
    seeds = {
        # 0, 1: the walk of /a/b/c.
        "walk_done": (0, [walk("WalkDone", (a, DIR_ATTR), (b, DIR_ATTR), (c, FILE_ATTR))]),
        "walk_container": (0, [walk("WalkAbortedAtContainer", (a, DIR_ATTR), (fid(2060, 16, 2), DIR_ATTR)),
                               walk("WalkDone", (c, FILE_ATTR))]),
        "walk_vollink": (0, [walk("WalkAbortedAtVolLink", (a, vol_attr("vol1"))),
                             walk("WalkDone", (b, DIR_ATTR), (c, FILE_ATTR))]),
        "walk_vollink_unknown": (0, [walk("WalkAbortedAtVolLink", (a, vol_attr("nosuch")))]),
        "walk_symlink": (0, [walk("WalkAbortedAtSymlink", (a, DIR_ATTR), (b, LINK_ATTR)), readlink("x/y"),
                             walk("WalkDone", (a, DIR_ATTR), (b, DIR_ATTR), (c, FILE_ATTR))]),
        "walk_symlink_own_cluster": (0, [walk("WalkAbortedAtSymlink", (a, LINK_ATTR)), readlink("/velk/c1/z"),
                                         walk("WalkDone", (a, DIR_ATTR), (b, DIR_ATTR), (c, FILE_ATTR))]),
        "walk_symlink_other_cluster": (0, [walk("WalkAbortedAtSymlink", (a, LINK_ATTR)),
                                           readlink("/velk/c2/z")]),
        "walk_symlink_uri": (0, [walk("WalkAbortedAtSymlink", (a, DIR_ATTR), (b, LINK_ATTR)),
                                 readlink("velkfs://c2/q")]),
        "walk_symlink_loop": (0, [walk("WalkAbortedAtSymlink", (a, LINK_ATTR)), readlink("a")] * 33),
        "walk_last_link_kept": (1, [walk("WalkAbortedAtSymlink", (a, DIR_ATTR), (b, DIR_ATTR), (c, LINK_ATTR))]),
        "walk_error": (0, [walk("WalkAbortedOnError", (a, DIR_ATTR), status=ENOENT)]),
        "walk_timeout_then_done": (0, [TIMEOUT, walk("WalkDone", (a, DIR_ATTR), (b, DIR_ATTR), (c, FILE_ATTR))]),
        # 2: attributes.
        "getattr": (2, [simple("GetattrResponse", extra=FILE_ATTR)]),
        "getattr_stale": (2, [simple("GetattrResponse", status=116)]),
        "getattr_whole": (2, [simple("GetattrResponse", extra="attr { type: FTRegular mode: 420 uid: 7 "
                                     "gid: 8 size: 300000 chunkSize: 268435456 nblocks: 40 }")]),
        # 3, 4: made in a directory.
        "create": (3, [simple("CreateResponse", extra="child %s postChildAttr { type: FTRegular mode: 420 } "
                                                     "containerNumBlocks: 9" % c)]),
        "create_no_attrs": (3, [simple("CreateResponse", extra="child %s" % c)]),
        "mkdir": (4, [mkdir(b)]),
        "mkdir_exists_dir": (4, [mkdir(b, status=EEXIST)]),
        "mkdir_exists_file": (4, [mkdir(b, status=EEXIST, attr=FILE_ATTR)]),
        "mkdir_exists_link": (4, [mkdir(b, status=EEXIST, attr=LINK_ATTR),
                                  walk("WalkAbortedAtSymlink", (b, LINK_ATTR)), readlink("q"),
                                  walk("WalkDone", (c, DIR_ATTR))]),
        "mkdir_exists_vollink": (4, [mkdir(b, status=EEXIST, attr=vol_attr("vol2"))]),
        # 5: /a/b/c with the directories on the way.
        "mkdirs_missing": (5, [walk("WalkAbortedOnError", (a, DIR_ATTR), status=ENOENT), mkdir(b), mkdir(c)]),
        "mkdirs_none_there": (5, [walk("WalkAbortedOnError", status=ENOENT), mkdir(a), mkdir(b), mkdir(c)]),
        "mkdirs_exists": (5, [walk("WalkDone", (a, DIR_ATTR), (b, DIR_ATTR)), mkdir(c, status=EEXIST)]),
        # 6: a listing over two pages with a volume link.
        "readdir_pages": (6, [readdir(False, (a, ".", 1, DIR_ATTR), (b, "x", 2, FILE_ATTR)),
                              readdir(True, (c, "y", 3, DIR_ATTR), (fid(2049, 103), "v", 4, vol_attr("vol1")),
                                      (fid(2049, 104), "w", 5, vol_attr("nosuch"))),
                              simple("GetattrResponse", extra=DIR_ATTR)]),
        "readdir_stuck": (6, [readdir(False, (b, "x", 2, FILE_ATTR)), readdir(False, (b, "x", 2, FILE_ATTR))]),
        # 7: a tree removed: d holds a file, a directory and a volume link.
        "rmdirs": (7, [walk("WalkDone", (b, DIR_ATTR)),
                       readdir(True, (c, "f", 1, FILE_ATTR), (fid(2049, 105), "sub", 2, DIR_ATTR),
                               (fid(2049, 106), "v", 3, vol_attr("vol1"))),
                       simple("GetattrResponse", extra=DIR_ATTR), simple("UnlinkResponse"),
                       walk("WalkDone", (fid(2049, 105), DIR_ATTR)), readdir(True), simple("RmdirResponse"),
                       simple("VolLinkRemoveResponse"), simple("RmdirResponse")]),
        "rmdirs_link": (7, [walk("WalkAbortedAtSymlink", (b, LINK_ATTR)), simple("UnlinkResponse")]),
        "rmdirs_vollink": (7, [walk("WalkAbortedAtVolLink", (b, vol_attr("vol2"))), walk("WalkDone", (c, DIR_ATTR)),
                               simple("VolLinkRemoveResponse")]),
        # 8, 9: the simple ones.
        "namespace_ops": (8, [simple("RenameResponse"), simple("UnlinkResponse", status=ENOENT),
                              simple("RmdirResponse"), simple("SymlinkResponse")]),
        "volume_ops": (9, [simple("VolLinkAddResponse"), simple("VolLinkRemoveResponse"),
                           simple("VolMountResponse"), simple("VolUnmountResponse", status=EEXIST),
                           simple("GetRootResponse", extra="fid %s" % fid(3001, 16, 2))]),
        "volume_root_missing": (9, [simple("VolLinkAddResponse", status=EEXIST), TIMEOUT,
                                    simple("VolMountResponse"), simple("VolUnmountResponse"),
                                    simple("GetRootResponse")]),
        # 10: a snapshot.
        "snapshot": (10, [simple("SnapVolumeResponse")]),
        "snapshot_exists_other": (10, [simple("SnapVolumeResponse", status=EEXIST,
                                              extra="snapshotInfo { verifier: 1 snapshotInProgress: false }")]),
        # 11, 12: mount path, chunk layout.
        "mount_path": (11, [simple("GetPathForFidResponse", extra='pathname: "/m/d" volId: 7')]),
        "fidmap": (12, [simple("GetFidMapResponse", extra="fid %s fid %s" % (fid(2049, 200), fid(2049, 201)))]),
        "fidmap_short": (12, [simple("GetFidMapResponse", extra="fid %s" % fid(2049, 200))]),
        "fidmap_refused": (12, [simple("GetFidMapResponse", status=EIO)]),
        # 13: a key-value store, a lookup, a batch, a dangling file.
        "kv_ops": (13, [simple("CreateKvstoreResponse", extra="child %s" % c),
                        simple("KvstoreLookupResponse", extra='value: "v1"'),
                        simple("KvstoreScanResponse", status=28, extra=kv("k1", "k2") + kv_more("k3")),
                        simple("CreateDanglingWithTimeoutResponse", extra="child %s" % c)]),
        "kv_ops_refused": (13, [simple("CreateKvstoreResponse", status=EEXIST),
                                simple("KvstoreLookupResponse", status=ENOENT), TIMEOUT,
                                simple("KvstoreScanResponse"), simple("CreateDanglingWithTimeoutResponse")]),
        # 14: a scan over batches, cut at six entries.
        "kv_scan_pages": (14, [simple("KvstoreScanResponse", extra=kv("k1", "k2") + kv_more("k3")),
                               simple("KvstoreScanResponse", status=28, extra=kv("k3", "k4") + kv_more("k5")),
                               simple("KvstoreScanResponse", extra=kv("k5", "k6", "k7"))]),
        "kv_scan_end": (14, [simple("KvstoreScanResponse", extra=kv("k1") + kv_more("k2")),
                             simple("KvstoreScanResponse", status=EAGAIN),
                             simple("KvstoreScanResponse", extra=kv("k2"))]),
        "kv_scan_stuck": (14, [simple("KvstoreScanResponse", extra=kv("k1") + kv_more("k"))]),
        # The layout again after a truncation: asked again, the new fids.
        "fidmap_truncate": (12, [fidmap4(200), simple("SetattrResponse", extra=FILE_ATTR),
                                 fidmap4(300)]),
        "fidmap_truncate_refused": (12, [fidmap4(200), simple("SetattrResponse", status=EIO)]),
        # 15: the name container's size.
        "name_container_size": (15, [simple("ContainerStatResponse", extra="nblocks: 12")]),
        "name_container_size_retry": (15, [TIMEOUT, simple("ContainerStatResponse", status=EAGAIN),
                                           simple("ContainerStatResponse", extra="nblocks: 3")]),
        "name_container_size_refused": (15, [simple("ContainerStatResponse", status=EACCES)]),
    }
    for name, (op, replies) in seeds.items():
        write("meta_reply", name, bytes([op]) + b"".join(replies))
    # After the truncation the reply gives the first chunk of the group only:
    # the second one is a hole, not the fid it had before.
    write("meta_reply", "fidmap_truncate_hole",
            bytes([12]) + fidmap4(200) + simple("SetattrResponse", extra=FILE_ATTR)
            + simple("GetFidMapResponse", extra="fid %s" % fid(2049, 300)))


# ---- table_calls: the first byte picks the call ----

def table_calls():
    ok = lambda msg, extra="": simple(msg, extra=extra)
    tablet = 'desc { fid { cid: 2050 cinum: 10 uniq: 3 } startKey: "k" endKey: "m" }'
    seeds = {
        "increment": (0, [ok("IncrementResponse", "cells { status: 0 newValue: 6 }")]),
        "increment_stale": (0, [simple("IncrementResponse", status=ESTALE)]),
        "increment_timeout": (0, [TIMEOUT, ok("IncrementResponse")]),
        "check_and_put": (1, [ok("CheckAndPutResponse", "executedPut: true")]),
        "check_and_put_range": (1, [simple("CheckAndPutResponse", status=ERANGE)]),
        "append": (2, [ok("AppendResponse", 'timestamp: 5 newValues: "vv"')]),
        "append_denied": (2, [simple("AppendResponse", status=EACCES)]),
        "get_tablets": (3, [ok("TabletLookupResponse", tablet + " numTotalTablets: 3")]),
        "get_tablets_retry": (3, [simple("TabletLookupResponse", status=EAGAIN),
                                  ok("TabletLookupResponse", tablet)]),
        "lookup_partitions": (4, [ok("TabletLookupResponse", tablet),
                                  ok("GetPartitionSplitsResponse", 'startKeys: "k5" startKeys: "m"')]),
        "lookup_partitions_none": (4, [ok("TabletLookupResponse", tablet),
                                       ok("GetPartitionSplitsResponse")]),
        "lookup_empty_range": (4, [ok("TabletLookupResponse",
                                      'desc { fid { cid: 2050 cinum: 10 uniq: 3 } startKey: "m" endKey: "k" }')]),
        "lookup_splits_refused": (4, [ok("TabletLookupResponse", tablet),
                                      simple("GetPartitionSplitsResponse", status=EIO)]),
        "cf_create": (5, [ok("ColumnFamilyCreateResponse")]),
        "cf_create_too_many": (5, [simple("ColumnFamilyCreateResponse", status=7)]),
        "cf_modify": (6, [ok("ColumnFamilyModifyResponse")]),
        "cf_delete": (7, [simple("ColumnFamilyDeleteResponse", status=ENOENT)]),
        "cf_list": (8, [ok("ColumnFamilyScanResponse", 'sfList { id: 1 name: "f" } sfList { id: 2 name: "g" }')]),
        "cf_list_attrs": (8, [ok("ColumnFamilyScanResponse",
                                 'sfList { id: 1 name: "f" } cfAttrList { schFamily { id: 1 name: "f" } }')]),
        "attr_modify": (9, [ok("AttrModifyResponse", "vn: 12")]),
        "table_attr": (10, [ok("GetTableSchemaResponse", "version: 4 attr { autoSplit: true }")]),
        "schema_refresh": (11, [ok("SchemaRefreshResponse")]),
        "split": (12, [ok("TabletSplitResponse")]),
        "split_too_small": (12, [simple("TabletSplitResponse", status=22, extra="regionTooSmall: true")]),
        "split_refused": (12, [simple("TabletSplitResponse", status=22)]),
        "pack": (13, [ok("TabletCompactResponse")]),
        "merge": (14, [simple("TabletMergeResponse", status=EAGAIN), ok("TabletMergeResponse")]),
        "stat": (15, [ok("TabletStatResponse", "usage { numRows: 9 }")]),
        "create_table": (16, [ok("TableCreateResponse", "child %s tablet %s" % (fid(2049, 400), fid(2051, 1)))]),
        "create_table_exists": (16, [simple("TableCreateResponse", status=EEXIST)]),
        "create_split_table": (17, [ok("TableCreateResponse", "child %s tablet %s" % (fid(2049, 400), fid(2051, 1))),
                                    ok("TabletCraftResponse", "tablet %s" % fid(2052, 1)),
                                    TIMEOUT, ok("TabletCraftResponse", "tablet %s" % fid(2053, 1)),
                                    ok("DirConnectResponse")]),
        "create_split_table_craft_refused": (17, [ok("TableCreateResponse", "child %s tablet %s"
                                                     % (fid(2049, 400), fid(2051, 1))),
                                                  simple("TabletCraftResponse", status=EACCES)]),
        "create_split_table_connect_refused": (17, [ok("TableCreateResponse", "child %s tablet %s"
                                                       % (fid(2049, 400), fid(2051, 1))),
                                                    ok("TabletCraftResponse", "tablet %s" % fid(2052, 1)),
                                                    ok("TabletCraftResponse", "tablet %s" % fid(2053, 1)),
                                                    simple("DirConnectResponse", status=EEXIST)]),
        "loader_table_attr": (18, [ok("GetTableSchemaResponse", "version: 4 attr { autoSplit: true }")]),
        "loader_table_attr_refused": (18, [simple("GetTableSchemaResponse", status=EACCES)]),
        "loader_schema": (19, [ok("ColumnFamilyScanResponse", 'version: 3 sfList { id: 2 name: "g" } '
                                  'sfList { id: 1 name: "f" } sfList { id: 2 name: "h" }')]),
        "loader_schema_retry": (19, [simple("ColumnFamilyScanResponse", status=EAGAIN),
                                     ok("ColumnFamilyScanResponse", 'version: 1 sfList { id: 1 name: "f" }')]),
        "open_table_denied": (20, [ok("ColumnFamilyScanResponse", 'version: 2 cfAttrList { schFamily { id: 1 name: "f" } } '
                                      'cfAttrList { schFamily { id: 3 name: "cf3" } }'),
                                   simple("IncrementResponse", status=EACCES,
                                          extra='accessResp { action: WRITE family: 3 qualifier: "q1" }')]),
        "open_table_denied_unknown_family": (20, [ok("ColumnFamilyScanResponse",
                                                     'version: 2 cfAttrList { schFamily { id: 1 name: "f" } }'),
                                                  simple("IncrementResponse", status=EACCES,
                                                         extra='accessResp { action: APPEND family: 9 qualifier: "" }')]),
        "open_table_no_schema": (20, [simple("ColumnFamilyScanResponse", status=EACCES),
                                      simple("IncrementResponse", status=EACCES, extra="accessResp { family: 1 }")]),
    }
    for name, (op, replies) in seeds.items():
        write("table_calls", name, bytes([op]) + b"".join(replies))


# ---- session_keys: events on a secure binding ----

def session_keys():
    def ev(kind, body):
        return bytes([kind, len(body)]) + body

    def auth(key, resp=42):
        return ev(0, enc("AuthenticationResp", 'status: 0 challengeResponse: %d sessionKey { key: "%s" }'
                         % (resp, key)))

    def auth_body(key, resp=42):
        return enc("AuthenticationResp", 'status: 0 challengeResponse: %d sessionKey { key: "%s" }'
                   % (resp, key))

    def auth_end(flags, body):
        return bytes([4, flags, len(body)]) + body

    def hdr(request, extra=""):
        return enc("RpcHeader", "version: 1 epoch: 7 program_proc: 1 sequence: 1 callid: 1 request: %s %s"
                   % ("true" if request else "false", extra))

    def reply_key(key, num):
        return ev(1, hdr(False, 'nextSessionKey { key: "%s" } keyNum: %d' % (key, num)))

    def req(conn, cid, seq):
        h = enc("RpcHeader", "version: 1 epoch: 7 program_proc: 1 sequence: %d callid: 1 request: true%s"
                % (seq, " connid: %d" % cid if cid is not None else ""))
        return bytes([3, conn, len(h)]) + h
    seeds = {
        "install_two": auth("mmmm") + auth("aaaa") + auth("zzzz"),
        "install_refused": auth("kkkk", resp=43) + ev(0, enc("AuthenticationResp", "status: 5")),
        "rotate": auth("mmmm") + reply_key("pppp", 0) + reply_key("oooo", 0) + reply_key("nnnn", 0),
        "rotate_old_number": auth("mmmm") + reply_key("pppp", 0) + reply_key("aaaa", 0),
        "renew_then_reply": auth("mmmm") + bytes([2, 0]) + bytes([2, 1]) + reply_key("\\377", 0)
                            + reply_key("\\000", 0),
        "handshake_done": auth_end(0, auth_body("mmmm")) + reply_key("pppp", 0) + bytes([2, 0]),
        "handshake_done_second": auth("mmmm") + req(1, 7, 1) + auth_end(1, auth_body("aaaa")) + req(1, 7, 1),
        "handshake_failed": req(0, 7, 1) + auth_end(2, auth_body("mmmm")) + req(0, 8, 1),
        "handshake_refused": auth_end(1, auth_body("kkkk", resp=43)) + auth("mmmm"),
        "handshake_old_epoch": auth_end(4, auth_body("aaaa")) + auth("mmmm"),
        "handshake_connected_since": auth("mmmm") + auth_end(8 | 1, auth_body("aaaa")),
        "replay": req(0, None, 1) + req(0, 7, 1) + req(0, 7, 1) + req(0, 7, 2) + req(0, 8, 3)
                  + req(1, 7, 1) + req(1, 9, 1) + req(0, 7, 1),
    }
    for name, data in seeds.items():
        write("session_keys", name, data)


# ---- cldb_reply: the captured walk, then ClusterInfo and SnapshotRemove ----

def cldb_reply():
    walk = open(os.path.join(CORPUS, "cldb_reply", "walk"), "rb").read()
    one = lambda msg, text: (lambda b: u16(len(b)) + b)(enc(msg, text))
    info = one("cldb.ClusterInfoResponse", "status: 0 clusterCapacitySizeMB: 100 clusterFreeSizeMB: 40")
    snap = one("cldb.SnapshotRemoveResponse", "status: 0")
    for name, tail in (
            ("walk_info_snapshot", info + snap),
            ("walk_info_other_cldb", one("cldb.ClusterInfoResponse", "status: 30") + info + snap),
            ("walk_info_timeout", u16(0xffff) + info + one("cldb.SnapshotRemoveResponse", "status: 1")),
            ("walk_snapshot_retry", info + one("cldb.SnapshotRemoveResponse", "status: 119") + snap)):
        write("cldb_reply", name, walk + tail)


TARGETS = {"table_calls": table_calls, "session_keys": session_keys, "cldb_reply": cldb_reply,
           "meta_reply": meta_reply, "write_reply": write_reply, "ticket_file": ticket_file, "read_reply": read_reply, "import_status": import_status,
           "put_status": put_status}

if __name__ == "__main__":
    for t in sys.argv[1:] or TARGETS:
        TARGETS[t]()
