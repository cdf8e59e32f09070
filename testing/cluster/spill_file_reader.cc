/*
 * Walks a spill file held as stored blocks, checking its structure on the way and handing each row
 * to a callback. Control runs from the fixed header to the spill map entry behind the key index,
 * then through the index block at the front of the key index to the data blocks it points at, and
 * from each of their entries to the row's values. Stream values are reported only as file offsets;
 * RowValues fetches their bytes when a caller wants them. Failures return false with a reason in
 * *why.
 */
#include "spill_file_reader.h"

#include <algorithm>
#include <cstring>

namespace velk::testcluster {

StoredFile::StoredFile(std::vector<BlockRef> blocks, uint64_t size)
    : blocks_(std::move(blocks)), size_(size) {}

// The range must lie within the file: the block index is not checked here, so callers compare
// offsets with size() first.
void StoredFile::AppendTo(uint64_t at, uint64_t n, std::string* out) const {
  while (n > 0) {
    const uint64_t in = at % kBlock;
    const uint64_t take = std::min<uint64_t>(n, kBlock - in);
    out->append(blocks_[at / kBlock]->bytes().data() + in, take);
    at += take;
    n -= take;
  }
}

// A range inside one block is returned in place without a copy; one that crosses a boundary is
// assembled in scratch. The view therefore lasts only as long as the blocks and until scratch is
// next changed.
std::string_view StoredFile::View(uint64_t at, size_t n, std::string* scratch) const {
  if (n == 0) return {};
  const uint64_t in = at % kBlock;
  if (in + n <= kBlock) return {blocks_[at / kBlock]->bytes().data() + in, n};
  scratch->clear();
  scratch->reserve(n);
  AppendTo(at, n, scratch);
  return *scratch;
}

namespace {

constexpr uint32_t kMagic = 0x4c495053;
constexpr uint32_t kMaxEntryBytes = 2016;
constexpr uint32_t kHeader = 12;

uint32_t U32(std::string_view s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// Seven bits per byte, lowest group first: 0xAC 0x02 gives 44 + (2 << 7) = 300. Running into end,
// or a fifth byte that still has its high bit set, fails.
bool Varint(std::string_view s, size_t end, size_t* pos, uint32_t* out) {
  uint32_t v = 0;
  for (int shift = 0; shift < 35; shift += 7) {
    if (*pos >= end) return false;
    uint8_t b = static_cast<uint8_t>(s[(*pos)++]);
    v |= static_cast<uint32_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) {
      *out = v;
      return true;
    }
  }
  return false;
}

// Walks the entries of the block s[off, off + size), calling
// each(key, value) in order; keys must ascend past *prev (when *hasPrev),
// which ends as the block's last key. each returns false to stop (with *why
// set).
template <typename F>
bool WalkBlock(std::string_view s, size_t off, size_t size, std::string* prev, bool* hasPrev,
               std::string* why, F each) {
  if (size < 8 || off + size > s.size()) return *why = "block out of bounds", false;
  // The block ends with its restart offsets and their count. The offsets are skipped, not used, as
  // the walk is sequential; the 64-bit product keeps a huge count from wrapping past the check.
  const uint32_t nres = U32(s, off + size - 4);
  if (nres == 0 || 4 + 4ull * nres > size) return *why = "bad restart count", false;
  const size_t end = off + size - 4 - 4 * nres;
  std::string key;
  size_t lastLen = 0;  // the block's previous key is key[0, lastLen)
  for (size_t pos = off; pos < end;) {
    uint32_t shared, nonShared, vlen;
    if (!Varint(s, end, &pos, &shared) || !Varint(s, end, &pos, &nonShared) ||
        !Varint(s, end, &pos, &vlen)) {
      return *why = "bad block entry", false;
    }
    // The first entry must share nothing, as lastLen is still 0. After "apple", an entry with
    // shared = 4 and the new byte "y" yields "apply".
    if (shared > lastLen || pos + nonShared + vlen > end) {
      return *why = "block entry out of bounds", false;
    }
    key.resize(shared);
    key.append(s.data() + pos, nonShared);
    pos += nonShared;
    // *prev carries over from the block before, so the order is checked across block boundaries
    // too, and a duplicate key fails.
    if (*hasPrev && !(key > *prev)) return *why = "keys not ascending", false;
    if (!each(key, s.substr(pos, vlen))) return false;
    pos += vlen;
    lastLen = key.size();
    *prev = key;
    *hasPrev = true;
  }
  return true;
}

struct Value {
  int32_t id;
  bool inlined;
  uint32_t offset, length;
};

// Decodes one row's value list, from a protobuf message in format 0 and from a packed layout
// otherwise. *inl points into *inlStore or into e itself, so it must be used before either
// changes.
bool KeyEntry(uint32_t fmt, std::string_view e, std::vector<Value>* vals, std::string* inlStore,
              std::string_view* inl, std::string* why) {
  vals->clear();
  if (fmt == 0) {
    velk::fs::SpillKeyEntry m;
    if (!m.ParseFromArray(e.data(), static_cast<int>(e.size()))) {
      return *why = "bad format-0 key entry", false;
    }
    for (const auto& v : m.values()) {
      vals->push_back({v.id(), v.inlined(), v.offset(), v.length()});
    }
    *inlStore = m.inlinevalue();
    *inl = *inlStore;
    return true;
  }
  if (e.size() < 4) return *why = "short key entry", false;
  const uint32_t hdr = U32(e, 0);
  const uint32_t n = hdr & 0x3ff, inlineLen = (hdr >> 10) & 0x3ff;
  // The low ten bits count the values and the next ten give the inline length: 2 values with 5
  // inline bytes make 4 + 24 + 5 = 33 bytes. Demanding the exact size keeps the reads below in
  // bounds.
  if (e.size() != 4 + 12ull * n + inlineLen) return *why = "key entry length", false;
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t idi = U32(e, 4 + 12 * i);
    // The top bit of the id word marks an inlined value; the offset and length words follow it.
    vals->push_back({static_cast<int32_t>(idi & 0x7fffffff), (idi >> 31) != 0, U32(e, 8 + 12 * i),
                     U32(e, 12 + 12 * i)});
  }
  *inl = e.substr(4 + 12 * n);
  return true;
}

struct Family {
  int32_t id;
  const velk::fs::SpillMapEntry_FamilyEntry* entry;
  uint64_t used = 0;  // stream bytes taken by the rows so far
  size_t row = 0;     // the last row (counted from 1) with a value of the family
};

}  // namespace

std::map<int32_t, std::string> RowValues(const StoredFile& file,
                                         const std::vector<SpillFileValue>& values) {
  std::map<int32_t, std::string> out;
  for (const SpillFileValue& v : values) {
    // The map entry is made before any bytes are copied, so an empty value still appears under its
    // id.
    std::string& b = out[v.id];
    if (v.inlined) {
      b = v.bytes;
    } else {
      b.reserve(v.length);
      file.AppendTo(v.offset, v.length, &b);
    }
  }
  return out;
}

// Rows reach each while later parts are still unchecked, so a caller may rely on them only once
// this returns true. The families keep pointers into *entry, which must stay unchanged during the
// walk.
bool WalkSpillFile(const StoredFile& f, velk::fs::SpillMapEntry* entry, std::string* why,
                   const RowFn& each) {
  std::string scratch;
  if (f.size() < kHeader) return *why = "no spill header", false;
  const std::string_view head = f.View(0, kHeader, &scratch);
  if (U32(head, 0) != kMagic) return *why = "no spill header", false;
  const uint32_t klen = U32(head, 4);
  const uint32_t word = U32(head, 8);
  // The entry size sits in the middle 16 bits: a word of 0x00012C00 means 300 bytes.
  const uint32_t smeSize = (word >> 8) & 0xffff;
  if ((word >> 24) != 0 || smeSize > kMaxEntryBytes) return *why = "bad header word", false;
  if (kHeader + uint64_t{klen} + smeSize > f.size()) return *why = "entry past the end", false;
  const std::string_view sme = f.View(kHeader + klen, smeSize, &scratch);
  if (!entry->ParseFromArray(sme.data(), static_cast<int>(sme.size()))) {
    return *why = "bad spill map entry", false;
  }
  if (entry->keyidxoffset() != kHeader || entry->keyidxlength() != klen) {
    return *why = "entry disagrees with the header", false;
  }
  const uint32_t ldb = entry->ldbidxlength();
  // This also guarantees klen >= 8, without which the klen - 8 below would wrap.
  if (uint64_t{ldb} + 8 > klen) return *why = "index block too long", false;
  // The key index, in one piece (block offsets below are relative to it).
  std::string idxStore;
  // The index gets a store of its own because its view must outlive the later steps, while scratch
  // is reused.
  const std::string_view idx = f.View(kHeader, klen, &idxStore);
  // These eight bytes are an empty block: one restart offset of 0 and a restart count of 1.
  if (idx.compare(klen - 8, 8, std::string_view("\0\0\0\0\1\0\0\0", 8)) != 0) {
    return *why = "no closing empty block", false;
  }
  std::vector<Family> fams;
  for (const auto& fe : entry->families()) {
    for (const Family& x : fams) {
      if (x.id == fe.id()) return *why = "family twice in the entry", false;
    }
    if (fe.has_offset() && uint64_t{fe.offset()} + fe.length() > f.size()) {
      return *why = "family data past the end", false;
    }
    fams.push_back({fe.id(), &fe});
  }
  std::vector<std::pair<std::string, std::string>> index;
  {
    std::string prev;
    bool hasPrev = false;
    if (!WalkBlock(idx, 0, ldb, &prev, &hasPrev, why,
                   [&](const std::string& k, std::string_view v) {
                     index.emplace_back(k, v);
                     return true;
                   })) {
      return false;
    }
  }
  const uint32_t fmt = entry->keyidxfmtversion();
  std::vector<Value> vals;
  std::string inlStore;
  std::string_view inl;
  std::vector<SpillFileValue> out;
  size_t rows = 0;
  // One row of the key index: where its values lie.
  auto row = [&](const std::string& key, std::string_view e) {
    if (!KeyEntry(fmt, e, &vals, &inlStore, &inl, why)) return false;
    rows++;
    // Slots are reused from row to row and may keep an old offset or old bytes, so inlined decides
    // which of the two is valid.
    out.resize(vals.size());
    for (size_t i = 0; i < vals.size(); i++) {
      const Value& v = vals[i];
      auto fam =
          std::find_if(fams.begin(), fams.end(), [&](const Family& x) { return x.id == v.id; });
      // rows is already at least 1 here, so a family's initial row of 0 never looks like a repeat.
      if (fam == fams.end() || fam->row == rows) {
        return *why = "value of an unknown or repeated family", false;
      }
      fam->row = rows;
      SpillFileValue& o = out[i];
      o.id = v.id;
      o.length = v.length;
      o.inlined = v.inlined;
      if (v.inlined) {
        if (uint64_t{v.offset} + v.length > inl.size()) return *why = "inline value", false;
        o.bytes = inl.substr(v.offset, v.length);
        continue;
      }
      const auto* fe = fam->entry;
      // Stream values of a family lie back to back in row order: lengths 10 and 4 need offsets 0
      // and 10, leaving used at 14. A family without an offset can have no stream values.
      if (!fe->has_offset() || v.offset != fam->used ||
          uint64_t{v.offset} + v.length > fe->length()) {
        return *why = "stream value out of place", false;
      }
      fam->used += v.length;
      o.offset = uint64_t{fe->offset()} + v.offset;
    }
    each(key, out);
    return true;
  };
  const size_t dataStart = ldb;
  size_t next = 0;
  std::string prev;
  bool hasPrev = false;
  for (const auto& [sep, handle] : index) {
    if (handle.size() != 8) return *why = "bad block handle", false;
    const uint32_t off = U32(handle, 0), size = U32(handle, 4);
    // Blocks must follow one another without gaps. With ldb = 50 and klen = 200, handles (0, 80)
    // and (80, 62) end at 192, just where the closing empty block starts.
    if (off != next || dataStart + uint64_t{off} + size > klen - 8) {
      return *why = "block handle out of place", false;
    }
    const size_t before = rows;
    if (!WalkBlock(idx, dataStart + off, size, &prev, &hasPrev, why, row)) return false;
    // prev is now the last key of this block, which its separator may equal but not sort before; a
    // block without rows is refused as well.
    if (rows == before || prev > sep) return *why = "bad separator", false;
    next = off + size;
  }
  if (dataStart + next != klen - 8) return *why = "bytes after the last block", false;
  // Checked only after the last row, when used is final; bytes of a stream that no row claims fail
  // here.
  for (const Family& x : fams) {
    if (x.used != x.entry->length()) return *why = "family stream length", false;
  }
  return true;
}

}  // namespace velk::testcluster
