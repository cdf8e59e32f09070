/*
 * Writes sorted entries straight to the writer, dropping the prefix that each key shares with the
 * one before it. Every fifth entry stores its whole key, and its offset within the block is kept
 * until Finish appends the list. InitBlockBuilder must run before each block, as it records where
 * the block starts.
 */
#include "table/spill/ldb_block_builder.h"

#include <cassert>
#include <cstring>

#include "table/coding.h"
#include "table/spill/ldb_comparator.h"

namespace velk::fs {

void LDBBlockBuilder::InitBlockBuilder(FixedIOVWriter* fiov) {
  fiov_ = fiov;
  block_restart_interval_ = kRestartInterval;
  finished_ = false;
  last_key_.clear();
  curStartOff_ = fiov->CurrentOffset();
  sbrkRestarts_.reset();
  restartMult_ = 1;
  // The first entry is a restart point at offset 0; with last_key_ empty it shares nothing.
  restarts_[0] = 0;
  nRestarts_ = 1;
  counter_ = 0;
  numEntries_ = 0;
}

void LDBBlockBuilder::AddRestart(uint32_t off) {
  if (nRestarts_ == restartMult_ * kLowRestarts) {
    size_t cap = static_cast<size_t>(restartMult_ + 1) * kLowRestarts;
    std::unique_ptr<uint32_t[]> grown(new uint32_t[cap]);
    // Restarts() still yields the old array here, so the copy must precede the move. The first
    // growth, at 16 offsets, makes room for 32.
    memcpy(grown.get(), Restarts(), sizeof(uint32_t) * static_cast<size_t>(nRestarts_));
    sbrkRestarts_ = std::move(grown);
    restartMult_++;
  }
  Restarts()[nRestarts_++] = off;
}

void LDBBlockBuilder::Add(const StringRef& key, const StringRef& value) {
  assert(!finished_);
  assert(counter_ <= block_restart_interval_);
  assert(numEntries_ == 0 || Compare(key, StringRef(last_key_)) > 0);
  size_t shared = 0;
  if (counter_ < block_restart_interval_) {
    // After "apple", the key "apply" is stored as shared 4 and the suffix "y".
    size_t minLen = key.size() < last_key_.size() ? key.size() : last_key_.size();
    while (shared < minLen && last_key_[shared] == key.data()[shared]) shared++;
  } else {
    // The offset is taken before the entry is written, and shared stays 0 so that a reader can
    // start here without earlier keys.
    AddRestart(static_cast<uint32_t>(fiov_->CurrentOffset() - curStartOff_));
    counter_ = 0;
  }
  size_t nonShared = key.size() - shared;
  PutVarint32(fiov_, static_cast<uint32_t>(shared));
  PutVarint32(fiov_, static_cast<uint32_t>(nonShared));
  PutVarint32(fiov_, static_cast<uint32_t>(value.size()));
  if (nonShared > 0) fiov_->CopyIn(key.data() + shared, nonShared);
  if (!value.empty()) fiov_->CopyIn(value.data(), value.size());
  last_key_.assign(key.data() == nullptr ? "" : key.data(), key.size());
  counter_++;
  numEntries_++;
}

void LDBBlockBuilder::Finish(BlockHandle* handle) {
  finished_ = true;
  const uint32_t* r = Restarts();
  // Even a block without entries gets 8 bytes: the one restart offset 0 and the count 1.
  for (int i = 0; i < nRestarts_; i++) PutFixed32(fiov_, r[i]);
  PutFixed32(fiov_, static_cast<uint32_t>(nRestarts_));
  if (handle != nullptr) {
    handle->set_offset(static_cast<uint32_t>(curStartOff_));
    handle->set_size(static_cast<uint32_t>(fiov_->CurrentOffset() - curStartOff_));
  }
  sbrkRestarts_.reset();
}

}  // namespace velk::fs
