#!/usr/bin/env python3
"""An independent reader of spill files, written from the file format alone.

usage: spill_reader.py FILE [--entry ENTRY] [--compressed ID,ID...]

FILE is a spill file written with a header at offset 0. ENTRY, when given, is
the complete spill map entry (serialized) that goes with the import request;
its bloom filter is then checked for a spill that is not a sorted bucket.
--compressed names the families whose data must start and end on 64 KiB
boundaries.

Checks every structural rule it knows and prints one line per row, "KEYHEX
ID:VALUEHEX ...", then "entry" and the spill map entry found in the file as
JSON. Any violation is printed to stderr and the exit code is 1.
"""

import json
import struct
import sys

MAGIC = 0x4C495053
MAX_ENTRY = 2016
RESERVED_INDEX = 524288
CLUSTER = 65536
SEED = 0xDEADF00D
MASK64 = (1 << 64) - 1


class Bad(Exception):
    pass


def check(cond, msg):
    if not cond:
        raise Bad(msg)


# ---- protobuf wire format (just what the spill records use) ----

def varint(buf, pos):
    result = 0
    shift = 0
    while True:
        check(pos < len(buf), "varint runs past the end")
        b = buf[pos]
        pos += 1
        result |= (b & 0x7F) << shift
        if not b & 0x80:
            return result, pos
        shift += 7
        check(shift < 70, "varint too long")


def fields(buf):
    """(field number, wire type, value) for each field of a message."""
    pos = 0
    out = []
    while pos < len(buf):
        key, pos = varint(buf, pos)
        num, wt = key >> 3, key & 7
        if wt == 0:
            v, pos = varint(buf, pos)
        elif wt == 1:
            check(pos + 8 <= len(buf), "fixed64 past the end")
            v = buf[pos:pos + 8]
            pos += 8
        elif wt == 2:
            n, pos = varint(buf, pos)
            check(pos + n <= len(buf), "length-delimited field past the end")
            v = buf[pos:pos + n]
            pos += n
        elif wt == 5:
            check(pos + 4 <= len(buf), "fixed32 past the end")
            v = buf[pos:pos + 4]
            pos += 4
        else:
            raise Bad("wire type %d" % wt)
        out.append((num, wt, v))
    return out


def signed64(v):
    return v - (1 << 64) if v >= 1 << 63 else v


def parse_fid(b):
    fid = {}
    for num, _, v in fields(b):
        fid[{1: "cid", 2: "cinum", 3: "uniq"}.get(num, str(num))] = v
    return fid


def parse_entry(b):
    """SpillMapEntry: fid 1, bloom 2, bloomBitsPerKey 3, ldbIdxLength 4,
    keyIdxOffset 5, keyIdxLength 6, families 7 {id 1, offset 3, length 4,
    timeRange 5 {minTS 1, maxTS 2}}, usage 8, keyIdxFmtVersion 9, minVN 10,
    smeSize 11, bloomOffset 12 (sfixed32), bloomLength 13."""
    e = {"families": []}
    names = {3: "bloomBitsPerKey", 4: "ldbIdxLength", 5: "keyIdxOffset", 6: "keyIdxLength",
             9: "keyIdxFmtVersion", 10: "minVN", 11: "smeSize", 13: "bloomLength"}
    for num, wt, v in fields(b):
        if num == 1:
            e["fid"] = parse_fid(v)
        elif num == 2:
            e["bloom"] = v.hex()
        elif num == 7:
            fam = {}
            for n2, _, v2 in fields(v):
                if n2 == 1:
                    fam["id"] = signed64(v2) if v2 >= 1 << 63 else v2
                elif n2 == 3:
                    fam["offset"] = v2
                elif n2 == 4:
                    fam["length"] = v2
                elif n2 == 5:
                    tr = {}
                    for n3, _, v3 in fields(v2):
                        tr[{1: "minTS", 2: "maxTS"}[n3]] = signed64(v3)
                    fam["timeRange"] = tr
            e["families"].append(fam)
        elif num == 8:
            u = {}
            for n2, _, v2 in fields(v):
                u[{1: "numLogicalBlocks", 2: "numPhysicalBlocks", 3: "numRows",
                   4: "numRowsWithDelete"}[n2]] = v2
            e["usage"] = u
        elif num == 12:
            check(wt == 5, "bloomOffset must be a fixed32 field")
            e["bloomOffset"] = struct.unpack("<i", v)[0]
        elif num in names:
            e[names[num]] = v
    return e


def parse_key_entry_v0(b):
    """SpillKeyEntry: values 1 {id 1, offset 2, length 3, inlined 4}, inlineValue 2."""
    vals = []
    inline = b""
    for num, _, v in fields(b):
        if num == 1:
            fv = {"id": 0, "offset": 0, "length": 0, "inlined": False}
            for n2, _, v2 in fields(v):
                key = {1: "id", 2: "offset", 3: "length", 4: "inlined"}[n2]
                fv[key] = bool(v2) if key == "inlined" else v2
            vals.append(fv)
        elif num == 2:
            inline = v
    return vals, inline


def parse_key_entry_v2(b):
    check(len(b) >= 16, "key entry shorter than 16 bytes")
    hdr = struct.unpack_from("<I", b, 0)[0]
    nfam = hdr & 0x3FF
    inl = (hdr >> 10) & 0x3FF
    check(hdr >> 20 == 0, "unused key entry header bits are set")
    check(nfam >= 1, "key entry without values")
    check(len(b) == 4 + 12 * nfam + inl, "key entry length %d, expected %d" %
          (len(b), 4 + 12 * nfam + inl))
    vals = []
    for i in range(nfam):
        idi, off, ln = struct.unpack_from("<III", b, 4 + 12 * i)
        vals.append({"id": idi & 0x7FFFFFFF, "inlined": bool(idi >> 31), "offset": off,
                     "length": ln})
    return vals, b[4 + 12 * nfam:]


# ---- key-index blocks ----

def parse_block(buf, name):
    """[(key, value)] of one block, checking restarts and prefix sharing."""
    check(len(buf) >= 8, "%s shorter than 8 bytes" % name)
    nres = struct.unpack_from("<I", buf, len(buf) - 4)[0]
    check(nres >= 1, "%s has no restart point" % name)
    data_end = len(buf) - 4 - 4 * nres
    check(data_end >= 0, "%s restart array larger than the block" % name)
    restarts = [struct.unpack_from("<I", buf, data_end + 4 * i)[0] for i in range(nres)]
    entries = []
    offsets = []
    pos = 0
    last = b""
    while pos < data_end:
        offsets.append(pos)
        shared, pos = varint(buf, pos)
        non_shared, pos = varint(buf, pos)
        vlen, pos = varint(buf, pos)
        check(shared <= len(last), "%s shares more than the previous key" % name)
        check(pos + non_shared + vlen <= data_end, "%s entry past the restart array" % name)
        key = last[:shared] + buf[pos:pos + non_shared]
        pos += non_shared
        val = buf[pos:pos + vlen]
        pos += vlen
        i = len(entries)
        if i % 5 == 0:
            check(shared == 0, "%s restart entry %d shares bytes" % (name, i))
        else:
            common = 0
            while common < min(len(key), len(last)) and key[common] == last[common]:
                common += 1
            check(shared == common, "%s entry %d shares %d, not the common %d" %
                  (name, i, shared, common))
        if entries:
            check(key > last, "%s keys not strictly ascending" % name)
        entries.append((key, val))
        last = key
    want = [offsets[i] for i in range(0, len(offsets), 5)] or [0]
    check(restarts == want, "%s restarts %r, expected %r" % (name, restarts, want))
    return entries


# ---- cell streams ----

def check_cell_stream(b):
    """Walks a row's cell stream of one family; raises Bad when malformed."""
    pos = 0
    state = "init"
    last = False
    while True:
        if state in ("value", ) and last:
            if pos == len(b):
                return
            check(pos + 2 <= len(b), "cell stream: column length cut")
            n = struct.unpack_from("<H", b, pos)[0]
            pos += 2
            check(pos + n <= len(b), "cell stream: column name cut")
            pos += n
            state = "field"
            continue
        check(pos < len(b), "cell stream ends without a last value")
        tag = b[pos]
        pos += 1
        last = bool(tag & 0x80)
        t = tag & 0x7F
        if t != 4:
            check(pos + 8 <= len(b), "cell stream: version cut")
            pos += 8
            if t in (1, 20):
                pass
            elif t == 8:
                pos += 12
            elif t in (16, 17, 18):
                w = {16: 1, 17: 2, 18: 4}[t]
                check(pos + w <= len(b), "cell stream: length cut")
                n = int.from_bytes(b[pos:pos + w], "little")
                pos += w + n
            else:
                raise Bad("cell stream: type %d" % t)
            check(pos <= len(b), "cell stream: value cut")
        state = "value"


# ---- bloom filter ----

def murmur64a(data, seed):
    m = 0xC6A4A7935BD1E995
    r = 47
    h = (seed ^ ((len(data) * m) & MASK64)) & MASK64
    nblocks = len(data) // 8
    for i in range(nblocks):
        k = struct.unpack_from("<Q", data, 8 * i)[0]
        k = (k * m) & MASK64
        k ^= k >> r
        k = (k * m) & MASK64
        h ^= k
        h = (h * m) & MASK64
    tail = data[8 * nblocks:]
    if tail:
        for i in range(len(tail) - 1, -1, -1):
            h ^= tail[i] << (8 * i)
        h = (h * m) & MASK64
    h ^= h >> r
    h = (h * m) & MASK64
    h ^= h >> r
    return h


def probes(bpk):
    # Exact decimal truncation of bpk * 0.69, kept between 1 and 30.
    return max(1, min(30, (bpk * 69) // 100))


def check_bloom(bits, bpk, keys, what):
    k = probes(bpk)
    nbits = 8 * len(bits)
    for key in keys:
        h = murmur64a(key, SEED)
        delta = murmur64a(struct.pack("<Q", h), SEED)
        for i in range(k):
            pos = ((h + i * delta) & MASK64) % nbits
            check(bits[pos // 8] & (1 << (pos % 8)), "%s: bit of key %s missing" %
                  (what, key.hex()))


def rup(v, to):
    return (v + to - 1) // to * to


def read(path, full_entry=None, compressed=()):
    with open(path, "rb") as f:
        data = f.read()
    check(len(data) >= 12, "no header")
    magic, klen, word = struct.unpack_from("<III", data, 0)
    check(magic == MAGIC, "bad magic %#x" % magic)
    check(word >> 24 == 0, "unused header bits are set")
    sme_size = (word >> 8) & 0xFFFF
    check(sme_size <= MAX_ENTRY, "entry of %d bytes" % sme_size)
    check(12 + klen + sme_size <= len(data), "entry past the end of the file")
    entry = parse_entry(data[12 + klen:12 + klen + sme_size])
    check("fid" in entry, "entry has no fid")
    check("usage" not in entry and "bloom" not in entry and "smeSize" not in entry,
          "the file's entry holds fields added after writing")
    check(entry.get("keyIdxOffset") == 12, "keyIdxOffset %r" % entry.get("keyIdxOffset"))
    check(entry.get("keyIdxLength") == klen, "keyIdxLength differs from the header")
    fmt = entry.get("keyIdxFmtVersion", 0)
    ldb = entry.get("ldbIdxLength", 0)
    sorted_bucket = "bloomLength" in entry

    # Key index: index block, data blocks, the closing empty block.
    kidx = data[12:12 + klen]
    check(ldb + 8 <= klen, "index block longer than the key index")
    index = parse_block(kidx[:ldb], "index block")
    region = kidx[ldb:]
    check(region[-8:] == b"\x00\x00\x00\x00\x01\x00\x00\x00", "no closing empty block")
    rows = []
    pos = 0
    prev_last = None
    for bi, (sep, handle) in enumerate(index):
        check(len(handle) == 8, "handle of %d bytes" % len(handle))
        off, size = struct.unpack("<II", handle)
        check(off == pos, "block %d at %d, expected %d" % (bi, off, pos))
        check(size > 0 and off + size <= len(region) - 8, "block %d past the end" % bi)
        block = parse_block(region[off:off + size], "data block %d" % bi)
        check(block, "data block %d is empty" % bi)
        if bi + 1 < len(index):
            check(len(block) >= 10, "block %d has %d entries" % (bi, len(block)))
        if prev_last is not None:
            check(block[0][0] > prev_last, "keys not ascending across blocks")
            check(prev_sep < block[0][0], "separator %s not below the next block" %
                  prev_sep.hex())
        check(block[-1][0] <= sep, "separator %s below the block's last key" % sep.hex())
        prev_last, prev_sep = block[-1][0], sep
        rows.extend(block)
        pos = off + size
    check(pos == len(region) - 8, "bytes between the last block and the empty block")

    # Family data.
    fams = {}
    for fam in entry["families"]:
        check("id" in fam, "family entry without id")
        check(fam["id"] not in fams, "family %d twice" % fam["id"])
        fams[fam["id"]] = fam
        if fmt > 0 and "timeRange" in fam:
            check(fam["timeRange"]["minTS"] <= fam["timeRange"]["maxTS"], "inverted time range")
    index_part = 12 + klen + MAX_ENTRY + (entry.get("bloomLength", 0) if sorted_bucket else 0)
    cf_start = RESERVED_INDEX if index_part < RESERVED_INDEX else rup(index_part, CLUSTER)
    next_off = cf_start
    for fam in entry["families"]:
        if "offset" not in fam:
            check("length" not in fam, "family length without offset")
            continue
        if fam["id"] in compressed:
            next_off = rup(next_off, CLUSTER)
        check(fam["offset"] == next_off, "family %d at %d, expected %d" %
              (fam["id"], fam["offset"], next_off))
        check(fam["offset"] + fam["length"] <= len(data), "family %d past the end" % fam["id"])
        next_off = fam["offset"] + fam["length"]
        if fam["id"] in compressed:
            next_off = rup(next_off, CLUSTER)

    used = {fid: 0 for fid in fams}
    out_rows = []
    for key, val in rows:
        if fmt == 0:
            vals, inline = parse_key_entry_v0(val)
        else:
            vals, inline = parse_key_entry_v2(val)
        check(len(vals) <= 64 and len(inline) <= 160, "key entry too large")
        out_vals = []
        seen = set()
        for fv in vals:
            fid = fv["id"]
            check(fid in fams, "value of family %d that the entry lacks" % fid)
            check(fid not in seen, "two values of family %d in one row" % fid)
            seen.add(fid)
            if fv["inlined"]:
                check(fv["offset"] + fv["length"] <= len(inline), "inline value past the end")
                v = inline[fv["offset"]:fv["offset"] + fv["length"]]
            else:
                fam = fams[fid]
                check("offset" in fam, "stream value of an all-inline family %d" % fid)
                check(fv["offset"] == used[fid], "family %d value at %d, expected %d" %
                      (fid, fv["offset"], used[fid]))
                used[fid] += fv["length"]
                check(used[fid] <= fam["length"], "family %d values past its length" % fid)
                start = fam["offset"] + fv["offset"]
                v = data[start:start + fv["length"]]
            check(len(v) > 0, "empty value")
            check_cell_stream(v)
            out_vals.append([fid, v.hex()])
        out_rows.append([key.hex(), out_vals])
    for fid, fam in fams.items():
        check(used[fid] == fam.get("length", 0), "family %d holds %d bytes, uses %d" %
              (fid, fam.get("length", 0), used[fid]))

    keys = [k for k, _ in rows]
    if sorted_bucket:
        check(entry["fid"].get("cid") == 0xFFFFFFFF, "sorted bucket fid not local")
        boff = entry.get("bloomOffset")
        check(boff == 12 + klen + sme_size, "bloomOffset %r" % boff)
        bits = data[boff:boff + entry["bloomLength"]]
        check(len(bits) == entry["bloomLength"], "bloom past the end")
        check_bloom(bits, entry["bloomBitsPerKey"], keys, "file bloom")
    if full_entry is not None:
        full = parse_entry(full_entry)
        bloom = bytes.fromhex(full.get("bloom", ""))
        check(len(bloom) == 1000, "entry bloom of %d bytes" % len(bloom))
        if not sorted_bucket:
            check_bloom(bloom, full["bloomBitsPerKey"], keys, "entry bloom")
        check(full["usage"]["numRows"] == len(rows), "usage rows %r" % full["usage"])
        same = dict(full)
        for k in ("usage", "bloom", "smeSize"):
            same.pop(k, None)
        check(same == entry, "the import entry differs from the file's: %r / %r" % (same, entry))
    return {"entry": entry, "rows": out_rows}


def main():
    args = sys.argv[1:]
    path = args.pop(0)
    full = None
    compressed = ()
    while args:
        a = args.pop(0)
        if a == "--entry":
            with open(args.pop(0), "rb") as f:
                full = f.read()
        elif a == "--compressed":
            compressed = tuple(int(x) for x in args.pop(0).split(",") if x)
    try:
        out = read(path, full, compressed)
    except Bad as e:
        print("spill_reader: %s" % e, file=sys.stderr)
        return 1
    for key, vals in out["rows"]:
        print(" ".join([key] + ["%d:%s" % (fid, v) for fid, v in vals]))
    print("entry " + json.dumps(out["entry"], sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
