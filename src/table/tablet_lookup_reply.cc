#include "table/tablet_lookup_reply.h"

#include <cerrno>

#include "common/trace.h"

namespace velk::fs {

int FillTabletFromLookupReply(const TabletLookupResponse& resp, TabletEntry* te) {
  if (resp.desc_size() == 0) return EIO;
  te->set_fields(resp.desc(0));
  return 0;
}

void FillPartitionsFromReply(const GetPartitionSplitsResponse& resp, TabletEntry* te) {
  te->setNumPartitions(resp.startkeys_size());
  for (int i = 0; i < resp.startkeys_size(); i++) {
    te->addPartitionStartKeys(resp.startkeys(i));
    char buf[64];
    const std::string& k = resp.startkeys(i);
    DumpPrintableString(k.empty() ? nullptr : k.data(), k.size(), buf, sizeof buf);
    VELK_GTRACE_AT(FileId::TableTabletCache, Client, Debug, "Partition %lld got key=[%s]",
                   static_cast<long long>(i), buf);
  }
}

}  // namespace velk::fs
