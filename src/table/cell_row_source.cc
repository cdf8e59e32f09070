#include "table/cell_row_source.h"

#include <cerrno>

namespace velk::fs {

namespace {

size_t ValueBytes(size_t len) { return 1 + 8 + (len <= 255 ? 1 : (len <= 65535 ? 2 : 4)) + len; }

}  // namespace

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

RowInfo* CellRowSource::NewRow(std::string key, CellRow cells, uint8_t type) {
  auto* r = new RowInfo;
  r->key = std::move(key);
  r->putObj = new CellRow(std::move(cells));
  r->type = type;
  return r;
}

void CellRowSource::DeleteRow(RowInfo* row) {
  if (row == nullptr) return;
  delete static_cast<CellRow*>(row->putObj);
  delete row;
}

int CellRowSource::ParseRow(JNIEnv*, RowInfo* row, CompressedRow* cr, RowColEncoder* enc,
                            const size_t* bytesCopied) {
  const auto* cells = static_cast<const CellRow*>(row->putObj);
  if (cells == nullptr) return EINVAL;
  if (cells->isDelete) {
    cr->set_isdelete(true);
    cr->set_timestamp(cells->timestamp);
    return 0;
  }
  for (const CellFamily& f : cells->families) {
    if (f.cells.empty()) continue;
    const size_t start = *bytesCopied;
    enc->Reset();
    for (size_t i = 0; i < f.cells.size(); i++) {
      const CellValue& c = f.cells[i];
      const bool newColumn = i == 0 || c.column != f.cells[i - 1].column;
      const bool last = i + 1 == f.cells.size() || f.cells[i + 1].column != c.column;
      // A refused call (an over-long name or value) fails the row.
      if (newColumn && enc->PutColumn(c.column.data(), c.column.size()) != 0) return EINVAL;
      if (enc->PutValue(c.version, last) != 0) return EINVAL;
      if (enc->PutBinary(c.value.data(), c.value.size()) != 0) return EINVAL;
    }
    FamilyValueIndex* fv = cr->add_families();
    fv->set_id(f.id);
    fv->set_length(static_cast<uint32_t>(*bytesCopied - start));
  }
  return 0;
}

void CellRowSource::ReleaseRow(JNIEnv*, RowInfo* row) {
  delete static_cast<CellRow*>(row->putObj);
  row->putObj = nullptr;
}

void CellRowSource::Complete(JNIEnv*, const std::vector<RowInfo*>& asyncRows, int result) {
  if (!done_) return;
  std::vector<std::string> keys;
  keys.reserve(asyncRows.size());
  for (const RowInfo* r : asyncRows) keys.push_back(r->key);
  done_(keys, result);
}

}  // namespace velk::fs
