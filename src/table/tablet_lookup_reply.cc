#include "table/tablet_lookup_reply.h"

#include <cerrno>

#include "common/trace.h"

namespace velk::fs {

int FillTabletFromLookupReply(const TabletLookupResponse& resp, TabletEntry* te) {
  if (resp.desc_size() == 0) return EIO;
  // A range that ends at or before its start holds no key; cached, it would
  // break the ordered maps of the tablet cache and the put buffers.
  const TabletDesc& d = resp.desc(0);
  if (!d.endkey().empty() && d.endkey() <= d.startkey()) return EIO;
  te->set_fields(d);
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
