#include "spill_file_reader.h"

#include <cstring>

namespace velk::testcluster {

namespace {

constexpr uint32_t kMagic = 0x4c495053;
constexpr uint32_t kMaxEntryBytes = 2016;
constexpr uint32_t kHeader = 12;

uint32_t U32(const std::string& s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

bool Varint(const std::string& s, size_t end, size_t* pos, uint32_t* out) {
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

// The (key, value) entries of the block s[off, off + size).
bool Block(const std::string& s, size_t off, size_t size,
           std::vector<std::pair<std::string, std::string>>* out, std::string* why) {
  if (size < 8 || off + size > s.size()) return *why = "block out of bounds", false;
  const uint32_t nres = U32(s, off + size - 4);
  if (nres == 0 || 4 + 4ull * nres > size) return *why = "bad restart count", false;
  const size_t end = off + size - 4 - 4 * nres;
  std::string last;
  for (size_t pos = off; pos < end;) {
    uint32_t shared, nonShared, vlen;
    if (!Varint(s, end, &pos, &shared) || !Varint(s, end, &pos, &nonShared) ||
        !Varint(s, end, &pos, &vlen)) {
      return *why = "bad block entry", false;
    }
    if (shared > last.size() || pos + nonShared + vlen > end) {
      return *why = "block entry out of bounds", false;
    }
    std::string key;
    key.reserve(shared + nonShared);
    key.append(last, 0, shared).append(s, pos, nonShared);
    pos += nonShared;
    if (!out->empty() && !(key > out->back().first)) return *why = "keys not ascending", false;
    out->emplace_back(key, s.substr(pos, vlen));
    pos += vlen;
    last = std::move(key);
  }
  return true;
}

struct Value {
  int32_t id;
  bool inlined;
  uint32_t offset, length;
};

bool KeyEntry(uint32_t fmt, const std::string& e, std::vector<Value>* vals, std::string* inl,
              std::string* why) {
  if (fmt == 0) {
    velk::fs::SpillKeyEntry m;
    if (!m.ParseFromString(e)) return *why = "bad format-0 key entry", false;
    for (const auto& v : m.values()) {
      vals->push_back({v.id(), v.inlined(), v.offset(), v.length()});
    }
    *inl = m.inlinevalue();
    return true;
  }
  if (e.size() < 4) return *why = "short key entry", false;
  const uint32_t hdr = U32(e, 0);
  const uint32_t n = hdr & 0x3ff, inlineLen = (hdr >> 10) & 0x3ff;
  if (e.size() != 4 + 12ull * n + inlineLen) return *why = "key entry length", false;
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t idi = U32(e, 4 + 12 * i);
    vals->push_back({static_cast<int32_t>(idi & 0x7fffffff), (idi >> 31) != 0, U32(e, 8 + 12 * i),
                     U32(e, 12 + 12 * i)});
  }
  *inl = e.substr(4 + 12 * n);
  return true;
}

}  // namespace

bool ReadSpillFile(const std::string& f, std::vector<SpillFileRow>* rows,
                   velk::fs::SpillMapEntry* entry, std::string* why) {
  if (f.size() < kHeader || U32(f, 0) != kMagic) return *why = "no spill header", false;
  const uint32_t klen = U32(f, 4);
  const uint32_t word = U32(f, 8);
  const uint32_t smeSize = (word >> 8) & 0xffff;
  if ((word >> 24) != 0 || smeSize > kMaxEntryBytes) return *why = "bad header word", false;
  if (kHeader + uint64_t{klen} + smeSize > f.size()) return *why = "entry past the end", false;
  if (!entry->ParseFromString(f.substr(kHeader + klen, smeSize))) {
    return *why = "bad spill map entry", false;
  }
  if (entry->keyidxoffset() != kHeader || entry->keyidxlength() != klen) {
    return *why = "entry disagrees with the header", false;
  }
  const uint32_t ldb = entry->ldbidxlength();
  if (uint64_t{ldb} + 8 > klen) return *why = "index block too long", false;
  if (f.compare(kHeader + klen - 8, 8, std::string("\0\0\0\0\1\0\0\0", 8)) != 0) {
    return *why = "no closing empty block", false;
  }
  std::vector<std::pair<std::string, std::string>> index, keys;
  if (!Block(f, kHeader, ldb, &index, why)) return false;
  const size_t dataStart = kHeader + ldb;
  size_t next = 0;
  for (const auto& [sep, handle] : index) {
    if (handle.size() != 8) return *why = "bad block handle", false;
    const uint32_t off = U32(handle, 0), size = U32(handle, 4);
    if (off != next || dataStart + off + size > kHeader + klen - 8) {
      return *why = "block handle out of place", false;
    }
    const size_t before = keys.size();
    if (!Block(f, dataStart + off, size, &keys, why)) return false;
    if (keys.size() == before || keys.back().first > sep) return *why = "bad separator", false;
    next = off + size;
  }
  if (dataStart + next != kHeader + klen - 8) return *why = "bytes after the last block", false;
  std::map<int32_t, const velk::fs::SpillMapEntry_FamilyEntry*> fams;
  for (const auto& fe : entry->families()) {
    if (fams.count(fe.id()) != 0) return *why = "family twice in the entry", false;
    if (fe.has_offset() && uint64_t{fe.offset()} + fe.length() > f.size()) {
      return *why = "family data past the end", false;
    }
    fams[fe.id()] = &fe;
  }
  std::map<int32_t, uint64_t> used;
  for (const auto& [key, e] : keys) {
    std::vector<Value> vals;
    std::string inl;
    if (!KeyEntry(entry->keyidxfmtversion(), e, &vals, &inl, why)) return false;
    SpillFileRow row;
    row.key = key;
    for (const Value& v : vals) {
      auto fam = fams.find(v.id);
      if (fam == fams.end() || row.values.count(v.id) != 0) {
        return *why = "value of an unknown or repeated family", false;
      }
      if (v.inlined) {
        if (uint64_t{v.offset} + v.length > inl.size()) return *why = "inline value", false;
        row.values[v.id] = inl.substr(v.offset, v.length);
        continue;
      }
      const auto* fe = fam->second;
      if (!fe->has_offset() || v.offset != used[v.id] ||
          uint64_t{v.offset} + v.length > fe->length()) {
        return *why = "stream value out of place", false;
      }
      used[v.id] += v.length;
      row.values[v.id] = f.substr(fe->offset() + v.offset, v.length);
    }
    rows->push_back(std::move(row));
  }
  for (const auto& [id, fe] : fams) {
    if (used[id] != fe->length()) return *why = "family stream length", false;
  }
  return true;
}

}  // namespace velk::testcluster
