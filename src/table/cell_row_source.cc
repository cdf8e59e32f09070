/*
 * Encodes a row's cells once into a self-contained string inside the RowInfo, and later replays
 * that string into a compressed row and a row encoder. FillRow does the first step and reports no
 * failure itself: a row that cannot be encoded is marked, and ParseRow then returns EINVAL for it.
 * The string's first byte selects how ParseRow reads the rest.
 */
#include "table/cell_row_source.h"

#include <cerrno>
#include <cstring>

namespace velk::fs {

namespace {

// The length field widens at 256 and at 65536 bytes: a 300-byte value takes 1 + 8 + 2 + 300 = 311.
size_t ValueBytes(size_t len) { return 1 + 8 + (len <= 255 ? 1 : (len <= 65535 ? 2 : 4)) + len; }

}  // namespace

// A column name counts once per run of adjacent cells sharing it. One family with column "ab" and
// two 3-byte values adds 1 + (2 + 2) + 2 * 13 = 31 to the key size.
size_t CellRow::EncodedSize(const std::string& key) const {
  size_t n = key.size();
  if (isDelete) return n;
  for (const CellFamily& f : families) {
    if (f.cells.empty()) continue;
    n += 1;  // the map token
    for (size_t i = 0; i < f.cells.size(); i++) {
      if (i == 0 || f.cells[i].column != f.cells[i - 1].column) n += 2 + f.cells[i].column.size();
      n += ValueBytes(f.cells[i].value.size());
    }
  }
  return n;
}

namespace {

// The row's cells string: a kind byte, then for a delete its 8-byte timestamp,
// for cells one {int32 family id, uint32 length, stream} per non-empty family.
constexpr char kCells = 'F';
constexpr char kDelete = 'D';
constexpr char kRefused = 'X';

void AppendTo(void* arg, const char* data, size_t len) {
  static_cast<std::string*>(arg)->append(data, len);
}

template <typename T>
void AppendFixed(std::string* s, T v) {
  s->append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Copies bytes out because the fields sit at unaligned offsets in the string.
template <typename T>
T ReadFixed(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Cells of one column must be adjacent, since a change of name starts a new column. On false, out
// keeps a partial encoding that the caller must discard.
bool EncodeFamilies(const CellRow& cells, std::string* out) {
  RowColEncoder enc;
  enc.Init(AppendTo, out);
  for (const CellFamily& f : cells.families) {
    if (f.cells.empty()) continue;
    AppendFixed<int32_t>(out, f.id);
    // An offset, not a pointer, because later appends may reallocate the string.
    const size_t lenAt = out->size();
    AppendFixed<uint32_t>(out, 0);
    enc.Reset();
    for (size_t i = 0; i < f.cells.size(); i++) {
      const CellValue& c = f.cells[i];
      const bool newColumn = i == 0 || c.column != f.cells[i - 1].column;
      const bool last = i + 1 == f.cells.size() || f.cells[i + 1].column != c.column;
      if (newColumn && enc.PutColumn(c.column.data(), c.column.size()) != 0) return false;
      if (enc.PutValue(c.version, last) != 0) return false;
      if (enc.PutBinary(c.value.data(), c.value.size()) != 0) return false;
    }
    const auto len = static_cast<uint32_t>(out->size() - lenAt - sizeof(uint32_t));
    std::memcpy(&(*out)[lenAt], &len, sizeof len);
  }
  return true;
}

}  // namespace

RowInfo CellRowSource::NewRow(std::string key, const CellRow& cells, uint8_t type) {
  RowInfo r;
  FillRow(key.data(), key.size(), cells, type, &r);
  return r;
}

void CellRowSource::FillRow(const char* key, size_t keyLen, const CellRow& cells, uint8_t type,
                            RowInfo* row) {
  row->key.assign(key, keyLen);
  row->type = type;
  row->putObj = nullptr;
  std::string& out = row->cells;
  out.clear();
  if (cells.isDelete) {
    out.push_back(kDelete);
    AppendFixed<int64_t>(&out, cells.timestamp);
    return;
  }
  out.push_back(kCells);
  // Replaces any partial encoding with the lone refusal mark.
  if (!EncodeFamilies(cells, &out)) out.assign(1, kRefused);
}

int CellRowSource::ParseRow(JNIEnv*, RowInfo* row, CompressedRow* cr, RowColEncoder* enc,
                            const size_t* bytesCopied) {
  const std::string& s = row->cells;
  if (s.empty() || s[0] == kRefused) return EINVAL;
  if (s[0] == kDelete) {
    if (s.size() < 1 + sizeof(int64_t)) return EINVAL;
    cr->set_isdelete(true);
    cr->set_timestamp(ReadFixed<int64_t>(s.data() + 1));
    return 0;
  }
  size_t at = 1;
  constexpr size_t kHead = sizeof(int32_t) + sizeof(uint32_t);
  while (at < s.size()) {
    // Since at never passes the size, these subtractions cannot wrap, even for a huge len.
    if (s.size() - at < kHead) return EINVAL;
    const auto id = ReadFixed<int32_t>(s.data() + at);
    const auto len = ReadFixed<uint32_t>(s.data() + at + sizeof(int32_t));
    at += kHead;
    if (s.size() - at < len) return EINVAL;
    // bytesCopied must be the counter that enc advances; the family length is its growth across
    // PutEncoded.
    const size_t start = *bytesCopied;
    enc->PutEncoded(s.data() + at, len);
    at += len;
    FamilyValueIndex* fv = cr->add_families();
    fv->set_id(id);
    fv->set_length(static_cast<uint32_t>(*bytesCopied - start));
  }
  return 0;
}

void CellRowSource::ReleaseRow(JNIEnv*, RowInfo* row) { row->putObj = nullptr; }

void CellRowSource::Complete(JNIEnv*, const std::vector<RowInfo*>& asyncRows, int result) {
  if (!done_) return;
  std::vector<std::string> keys;
  keys.reserve(asyncRows.size());
  for (const RowInfo* r : asyncRows) keys.push_back(r->key);
  done_(keys, result);
}

}  // namespace velk::fs
