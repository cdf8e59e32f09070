#!/usr/bin/env python3
"""Seeds of the receive_path fuzz target with calls outstanding: the read
replies the test cluster sent (fuzz/corpus/read_reply, captured by
client.read_itest) framed as replies to the target's three waiting calls
(ids 1000..1002, epoch 0x5eed0001, sequence numbers 500..502), with a second
reply, one for an unknown call, one of another epoch, a wrong sequence
number, data beyond the message and a frame cut part-way."""
import sys, struct, os
def varint(v):
    out = b""
    while True:
        b = v & 0x7f; v >>= 7
        if v: out += bytes([b | 0x80])
        else: return out + bytes([b])
EPOCH=0x5eed0001
def u16(b, o): return b[o] | (b[o+1] << 8)
def read_seed(path):
    b = open(path, "rb").read()
    o = 5
    ml = u16(b, o); o += 2
    msg = b[o:o+ml]; o += ml
    dl = u16(b, o); o += 2
    return msg, b[o:o+dl]
def xor(b):
    x = 0
    for c in b: x ^= c
    return x
def frame(callid, seq, msg, data=b"", epoch=EPOCH, proc=(28 << 16) | 122):
    hb = (b"\x08\x01" + b"\x15" + struct.pack("<I", epoch) + b"\x1d" + struct.pack("<I", proc) +
          b"\x20" + varint(seq) + b"\x28" + varint(callid) + b"\x30\x00")
    rest = struct.pack(">H", len(hb)) + struct.pack("<I", len(msg))[:3] + bytes([xor(hb), xor(msg)]) + hb + msg + data
    return struct.pack(">I", len(rest)) + rest
root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
src = os.path.join(root, "fuzz/corpus/read_reply/")
out = os.path.join(root, "fuzz/corpus/receive_path/")
m1, d1 = read_seed(src + "t1_5000_20000")
m2, d2 = read_seed(src + "t0_8191_2")
m3, d3 = read_seed(src + "t3_0_16384")
seeds = {
  "calls_replies": frame(1000, 500, m1, d1) + frame(1001, 501, m2, d2) + frame(1002, 502, m3, d3),
  "calls_dup_unknown": frame(1001, 501, m2, d2) + frame(1001, 501, m2, d2) + frame(4242, 9, m3) + frame(1000, 500, m3, d3, epoch=EPOCH + 1) + frame(1000, 500, m3, d3),
  "calls_wrong_seq": frame(1000, 777, m2, d2) + frame(1002, 502, m2),
  "calls_big_data": frame(1000, 500, m1, d1 + d1[:6000]),
  "calls_cut": frame(1001, 501, m1, d1)[:300],
}
for k, v in seeds.items():
    open(out + k, "wb").write(b"\x02" + v)
    print(k, len(v) + 1)
