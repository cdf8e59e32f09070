/*
 * Formats file ids, fills in root ids and converts file times.
 */
#include "common/common_records.h"

#include <cstdio>

namespace velk::fs {

std::string FidToString(const FidMsg& fid) {
  // Three numbers of up to 20 digits, two dots and the terminating zero.
  char buf[3 * 20 + 3];
  int n = std::snprintf(
      buf, sizeof buf, "%llu.%llu.%llu", static_cast<unsigned long long>(fid.cid()),
      static_cast<unsigned long long>(fid.cinum()), static_cast<unsigned long long>(fid.uniq()));
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void SetRootFid(uint32_t rootCid, FidMsg* fid) {
  fid->set_cid(rootCid);
  fid->set_cinum(kRootDirCinum);
  fid->set_uniq(kRootDirUniq);
}

void MsToFileTime(uint64_t ms, FileTimeMsg* t) {
  t->set_sec(static_cast<uint32_t>(ms / 1000));
  // For example, 1234567 ms becomes sec 1234 and husec 5670.
  t->set_husec(static_cast<uint32_t>((ms % 1000) * 10));
}

uint64_t FileTimeToMs(const FileTimeMsg& t) {
  return static_cast<uint64_t>(t.sec()) * 1000 + t.husec() / 10;
}

}  // namespace velk::fs
