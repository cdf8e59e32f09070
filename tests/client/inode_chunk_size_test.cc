// The chunk size of a file this process wrote past its first 64 KiB: where
// its chunks lie depends on it, so attributes that give another are not the
// file's, and nothing of them is kept.
#include <gtest/gtest.h>

#include "client/inode.h"
#include "common/clock.h"

namespace velk::fs {
namespace {

TEST(InodeChunkSize, AnotherChunkSizeOfAFileWithChunksWrittenHereIsRefusedWhole) {
  struct Case {
    const char* what;
    uint64_t written;  // bytes written here (0: none)
    uint64_t chunkSize;
    uint64_t replyChunkSize;
    bool refused;
  } cases[] = {
      {"chunks written here, twice the chunk size", 3 * 65536, 65536, 131072, true},
      {"chunks written here, 2^32", 3 * 65536, 65536, 1ull << 32, true},
      {"chunks written here, a smaller chunk size", 5 * 131072, 262144, 131072, true},
      {"chunks written here, the same chunk size", 3 * 65536, 65536, 65536, false},
      {"written here within the first 64 KiB", 65536, 65536, 131072, false},
      {"not written here", 0, 65536, 131072, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock{1000 * 1000};
    ScopedClock useClock{&clock};
    InodeTab itab;
    FidMsg f;
    f.set_cid(2049);
    f.set_cinum(100);
    f.set_uniq(3);
    VelClntFileAttr a;
    a.chunkSize = c.chunkSize;
    a.mode = 0644;
    a.fileSize = c.written > 0 ? 0 : 3 * 65536;
    Inode* in = itab.CreateOrUpdate(&f, &a, nullptr, true, true, false);
    if (c.written > 0) itab.RaiseFileSize(in, c.written);
    const uint64_t size = in->Attrs().fileSize;
    AttrMsg m;
    m.set_chunksize(c.replyChunkSize);
    m.set_mode(0600);
    m.set_size(7 * 65536);
    EXPECT_EQ(itab.RefusesChunkSize(f, m), c.refused);
    EXPECT_TRUE(itab.TakeServerAttrs(f, m));
    const VelClntFileAttr got = in->Attrs();
    EXPECT_EQ(got.chunkSize, c.refused ? c.chunkSize : c.replyChunkSize);
    EXPECT_EQ(got.mode, c.refused ? 0644 : 0600);
    EXPECT_EQ(got.fileSize, c.written > 0 ? size : 7 * 65536u);
    itab.Release(in);
  }
}

}  // namespace
}  // namespace velk::fs
