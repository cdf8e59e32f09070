// The test table server's own reader of spill files (the files a bulk load
// writes and asks the server to import), written from the file format:
//   0        uint32 magic "SPIL" (0x4c495053), uint32 keyIndexLength K,
//            uint32 {spillIndex bits 0-7, smeSize S bits 8-23, 0 above}
//   12       the key index: an index block of ldbIdxLength bytes whose values
//            are block handles {uint32 offset from the first data block,
//            uint32 size}, then the data blocks, then an empty 8-byte block.
//            A block holds entries {varint shared, varint non-shared, varint
//            value length, key suffix, value}, then uint32 restart offsets
//            and their uint32 count. Data block values are key entries.
//   12 + K   the serialized SpillMapEntry (S bytes); a sorted bucket's has
//            bloomOffset/bloomLength and the bloom bits follow it.
//   later    per family with stream data, at the entry's family offset, the
//            family's values of every row one after another.
// Key entry format 2: uint32 {nFam bits 0-9, inline length bits 10-19}, nFam
// times {uint32 id | inlined << 31, uint32 offset, uint32 length}, the inline
// bytes; format 0 is a serialized SpillKeyEntry. Holes are never read.
//
// The file is read in place from the file server's stored blocks: the header,
// the key index and the entry are read once each; the values are located, not
// read, and copied once, from their blocks straight into a row, when the rows
// are wanted. The bloom bits are not read.
#ifndef VELK_TESTING_CLUSTER_SPILL_FILE_READER_H_
#define VELK_TESTING_CLUSTER_SPILL_FILE_READER_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fs_blocks.h"
#include "proto/dbserver.pb.h"

namespace velk::testcluster {

// A stored file read where it lies: its blocks in order (kBlock bytes each,
// holes as the block of zeros) and its size.
class StoredFile {
 public:
  StoredFile(std::vector<BlockRef> blocks, uint64_t size);

  uint64_t size() const { return size_; }
  // Appends the bytes [at, at + n), which lie inside the file, to *out.
  void AppendTo(uint64_t at, uint64_t n, std::string* out) const;
  // The n bytes at `at` (inside the file): in place when they lie in one
  // block, else gathered into *scratch.
  std::string_view View(uint64_t at, size_t n, std::string* scratch) const;

 private:
  std::vector<BlockRef> blocks_;
  uint64_t size_;
};

// One family value of a row: its bytes inline in the key entry, or where
// they lie in the file (every rule of the file checked).
struct SpillFileValue {
  int32_t id = 0;
  bool inlined = false;
  uint64_t offset = 0;  // in the file, for a stream value
  uint32_t length = 0;
  std::string bytes;  // an inline value
};

struct SpillFileRow {
  std::string key;
  std::vector<SpillFileValue> values;  // in key entry order, one per family
};

// The row's values, family id -> the family's cell stream, copied from the
// file it was read from.
std::map<int32_t, std::string> RowValues(const StoredFile& file, const SpillFileRow& row);

// Parses a whole spill file: its rows in key order and the entry stored in
// it. False with *why naming the first rule the file breaks. The bytes of
// stream values are not read (RowValues copies them).
bool ReadSpillFile(const StoredFile& file, std::vector<SpillFileRow>* rows,
                   velk::fs::SpillMapEntry* entry, std::string* why);

}  // namespace velk::testcluster

#endif  // VELK_TESTING_CLUSTER_SPILL_FILE_READER_H_
