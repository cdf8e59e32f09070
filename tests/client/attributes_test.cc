/*
 * Covers three conversions around one attribute record. GetAttrFromMsg merges a server message
 * into it, FillSetattrFromMask turns the parts its mask selects into an outgoing message, and
 * CheckUserAccess weighs its mode, uid and gid against the user stored for the calling thread. The
 * merge touches what the message carries and leaves the rest, so the tests preload a record and
 * look for survivors. A refused merge must leave the tested fields and the valid flag unchanged.
 */
#include "client/attributes.h"

#include <gtest/gtest.h>

#include "client/identity.h"
#include "testutil/protoc.h"

namespace velk::fs {
namespace {

TEST(FileAttr, NewRecordAndEmptyMessage) {
  VelClntFileAttr a;
  EXPECT_TRUE(a.canCompress);
  EXPECT_EQ(a.valid, 0);
  EXPECT_FALSE(a.volAttr.has_value());
  // An empty message still marks the record valid, and canCompress keeps its default of true
  // because an absent field is not read as false.
  GetAttrFromMsg(AttrMsg(), &a);
  EXPECT_EQ(a.valid, 1);
  EXPECT_TRUE(a.canCompress);
  EXPECT_EQ(a.mode, 0);
  EXPECT_EQ(a.mtime, 0u);
}

TEST(FileAttr, OnlyPresentFieldsAreCopied) {
  VelClntFileAttr a;
  a.uid = 77;
  a.fileSize = 99;
  AttrMsg m;
  // Times are kept in milliseconds and husec counts tenths of one: 1 * 1000 + 12345 / 10 = 2234,
  // the remainder dropped. A husec above one second's worth (10000) is carried over, not cut.
  m.mutable_mtime()->set_sec(1);
  m.mutable_mtime()->set_husec(12345);
  GetAttrFromMsg(m, &a);
  EXPECT_EQ(a.mtime, 2234u);
  EXPECT_EQ(a.valid, 1);
  EXPECT_EQ(a.uid, 77);
  EXPECT_EQ(a.fileSize, 99u);
  EXPECT_EQ(a.atime, 0u);

  // The second merge goes into the same record, so values left by the first one are overwritten
  // here.
  AttrMsg full;
  full.set_type(FTDirectory);
  full.set_mode(07755);
  full.set_uid(5);
  full.set_gid(6);
  full.set_size(1ull << 40);
  full.set_nblocks(12);
  full.set_chunksize(268435456);
  full.set_numreplicas(3);
  full.set_cancompress(false);
  full.set_compressortype(0x102);  // low 8 bits kept
  full.set_wiresecurityenabled(true);
  full.mutable_atime()->set_sec(1700000000);
  full.mutable_atime()->set_husec(9999);
  full.mutable_parent()->set_cid(2049);
  full.set_volname("ignored");
  GetAttrFromMsg(full, &a);
  EXPECT_EQ(a.fileType, FTDirectory);
  EXPECT_EQ(a.mode, 07755);
  EXPECT_EQ(a.gid, 6);
  EXPECT_EQ(a.fileSize, 1ull << 40);
  EXPECT_EQ(a.nblocks, 12u);
  EXPECT_EQ(a.chunkSize, 268435456u);
  EXPECT_EQ(a.replication, 3);
  EXPECT_FALSE(a.canCompress);
  EXPECT_EQ(a.compressorType, 2);
  EXPECT_TRUE(a.wireSecurityEnabled);
  EXPECT_EQ(a.atime, 1700000000999u);
  EXPECT_EQ(a.parentFid.cid(), 2049u);
}

// A chunk size no caller could set is not a file's attributes: the record
// stays as it was. Of a mode only the permission, set-id and sticky bits are
// kept.
TEST(FileAttr, ChunkSizesOutsideWhatCallersMaySetAreRefusedAndModesMasked) {
  // A size passes when it is 0 or a multiple of 65536 and not too large: 1 << 62 is taken, while 1
  // << 63 and ~0 << 16 are refused although both are multiples. modeKept is the mode expected
  // afterwards, so refused rows show the preloaded 0640. For 014000 the mask 07777 leaves 04000.
  struct Case {
    uint64_t chunkSize;
    uint32_t mode;
    int rc;
    int32_t modeKept;
  } cases[] = {{0, 0600, 0, 0600},
               {65536, 0600, 0, 0600},
               {3 * 65536, 0600, 0, 0600},
               {1ull << 62, 0600, 0, 0600},
               {2, 0600, EIO, 0640},
               {1000, 0600, EIO, 0640},
               {65537, 0600, EIO, 0640},
               {65536 + 8192, 0600, EIO, 0640},
               {1ull << 63, 0600, EIO, 0640},
               {~0ull << 16, 0600, EIO, 0640},
               {65536, 07777, 0, 07777},
               {65536, 010000, 0, 0},
               {65536, 014000, 0, 04000},
               {65536, 0100644, 0, 0644},
               {65536, ~0u, 0, 07777},
               {1000, 0100644, EIO, 0640}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.chunkSize << " " << std::oct << c.mode);
    VelClntFileAttr a;
    // No row sends 262144 or 0640, so a kept value can't be mistaken for a copied one. The last
    // row would give 0644 if the mode were stored before the chunk size was checked.
    a.chunkSize = 65536 * 4;
    a.mode = 0640;
    AttrMsg m;
    m.set_mode(c.mode);
    m.set_chunksize(c.chunkSize);
    EXPECT_EQ(GetAttrFromMsg(m, &a), c.rc);
    EXPECT_EQ(a.chunkSize, c.rc == 0 ? c.chunkSize : 65536 * 4);
    EXPECT_EQ(a.mode, c.modeKept);
    EXPECT_EQ(a.valid, c.rc == 0 ? 1 : 0);
  }
}

TEST(FileAttr, SetattrFromMaskDecodesAsExpected) {
  VelClntFileAttr a;
  // The mask, not the values, selects what is sent: TruncateBit yields size64 0 from an untouched
  // fileSize. ReplBit is set too, yet the expected text has no replication field.
  a.mask = BitMask::MtimeBit | BitMask::TruncateBit | BitMask::ModeBit | BitMask::ServerCtimeBit |
           BitMask::ReplBit;
  a.mtime = 1500;
  a.mode = 0100640;  // a file type's bits are never sent
  a.replication = 3;
  SetattrMsg s;
  FillSetattrFromMask(a, &s);
  bool ok = false;
  // Decoding the bytes with protoc checks the wire format against the schema, independently of the
  // C++ accessors. The whole text is compared, so an extra field would fail as well.
  std::string text = testutil::RunProtoc("--decode=velk.fs.SetattrMsg", "common.proto",
                                         s.SerializeAsString(), &ok);
  ASSERT_TRUE(ok) << text;
  // 416 is octal 0640, and 1500 ms splits into 1 s and 500 * 10 = 5000 husec.
  EXPECT_EQ(text,
            "mode: 416\n"
            "mtime {\n  sec: 1\n  husec: 5000\n}\n"
            "setServerCtime: true\n"
            "size64: 0\n");
}

TEST(FileAttr, CheckUserAccessUsesTheFirstMatchingClass) {
  VelClntFileAttr f;
  f.mode = 0100640;
  f.uid = 100;
  f.gid = 200;
  struct Case {
    uint32_t uid;
    std::vector<uint32_t> groups;
    int read, write, exec;
  } cases[] = {
      {100, {1}, 1, 1, 0},    // owner
      {101, {200}, 1, 0, 0},  // group
      {102, {201}, 0, 0, 0},  // other
      {0, {0}, 0, 0, 0},      // root has no special rights here
      {100, {200}, 1, 1, 0},  // owner bits win over group bits
  };
  for (const auto& c : cases) {
    // CheckUserAccess takes no user argument; it reads the one set here for this thread, so this
    // must come before the checks.
    SetThreadLocalUserInfo(c.uid, c.groups.data(), static_cast<int>(c.groups.size()));
    EXPECT_EQ(CheckUserAccess(f, READ_ACCESS_CHECK) != 0, c.read != 0) << c.uid;
    EXPECT_EQ(CheckUserAccess(f, WRITE_ACCESS_CHECK) != 0, c.write != 0) << c.uid;
    EXPECT_EQ(CheckUserAccess(f, EXECUTE_ACCESS_CHECK) != 0, c.exec != 0) << c.uid;
    // Asking for no access succeeds for each user, even the one whose class has no bits.
    EXPECT_NE(CheckUserAccess(f, NO_ACCESS_CHECK), 0);
  }
  f.mode = 0077;  // an owner denied by its own bits stays denied
  SetThreadLocalUserInfo(100, nullptr, 0);
  EXPECT_EQ(CheckUserAccess(f, READ_ACCESS_CHECK), 0);
  // The user info belongs to the thread and would outlast this test, so it is reset at the end.
  RestoreThreadLocalUserInfo(nullptr);
}

}  // namespace
}  // namespace velk::fs
