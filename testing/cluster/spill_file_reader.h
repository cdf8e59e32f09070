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
// The file is read in place from the file server's stored blocks: a walk
// reads the header, the key index and the entry once each and locates the
// values without reading them; RowValues copies a row's values, once, from
// their blocks straight into the row, when the rows are wanted.
#ifndef VELK_TESTING_CLUSTER_SPILL_FILE_READER_H_
#define VELK_TESTING_CLUSTER_SPILL_FILE_READER_H_

#include <cstdint>
#include <functional>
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
  std::string_view bytes;  // an inline value, valid during the walk's call
};

// The row's values, family id -> the family's cell stream, copied from the
// file they lie in.
std::map<int32_t, std::string> RowValues(const StoredFile& file,
                                         const std::vector<SpillFileValue>& values);

// Walks a whole spill file, checking every rule of its format, and fills
// *entry with the entry stored in it: each(key, values) for every row, in key
// order, with its values in key entry order. False with *why naming the first
// rule the file breaks (the rows before it were walked). Neither the bytes of
// stream values nor the bloom bits are read.
using RowFn =
    std::function<void(const std::string& key, const std::vector<SpillFileValue>& values)>;
bool WalkSpillFile(const StoredFile& file, velk::fs::SpillMapEntry* entry, std::string* why,
                   const RowFn& each);

}  // namespace velk::testcluster

#endif  // VELK_TESTING_CLUSTER_SPILL_FILE_READER_H_
