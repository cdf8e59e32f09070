// The parts of the tablet and partition lookups that read their replies: a
// tablet lookup reply fills a fresh TabletEntry from its first descriptor, a
// partition-splits reply gives the entry its partition keys.
#ifndef VELK_TABLE_TABLET_LOOKUP_REPLY_H_
#define VELK_TABLE_TABLET_LOOKUP_REPLY_H_

#include "proto/dbserver.pb.h"
#include "table/tablet_entry.h"

namespace velk::fs {

// 0 with te holding the reply's first tablet; EIO (te unchanged) for a reply
// without a descriptor, which would otherwise stand for every key, or whose
// first descriptor's range ends at or before its start.
int FillTabletFromLookupReply(const TabletLookupResponse& resp, TabletEntry* te);

// Gives te one partition key per reply key, in reply order.
void FillPartitionsFromReply(const GetPartitionSplitsResponse& resp, TabletEntry* te);

}  // namespace velk::fs

#endif  // VELK_TABLE_TABLET_LOOKUP_REPLY_H_
