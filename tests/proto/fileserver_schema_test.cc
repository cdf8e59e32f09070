// Edge cases of the file-server schema that the client and its peers rely on:
// defaults, completeness of replies, unknown enum values, and exact wire bytes
// of the read, write and attribute calls, checked against protoc.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proto/fileserver.pb.h"
#include "testutil/schema_checks.h"

namespace velk::fs {
namespace {

using google::protobuf::MessageLite;
using testutil::CompletenessCase;
using testutil::FromHex;
using testutil::ToHex;

// One parse of wire bytes (hex): whether the message is complete, and what it reads.
template <class M>
CompletenessCase Parse(std::string what, std::string wire, bool initialized,
                       std::function<void(const M&)> check = nullptr) {
  // The factory lambda keeps M known after the cases of different types are put in one vector. It
  // returns a raw new M, so whoever calls it takes over the object. The wire text stays in hex
  // here.
  CompletenessCase c{std::move(what), [] { return new M; }, std::move(wire), initialized};
  // The cast holds because the message comes from the factory of the same case, which makes an M;
  // a case must not mix the two. The test for an empty check matters: wrapped all the same, it
  // would look callable and throw std::bad_function_call when run.
  if (check) c.check = [check](const MessageLite& m) { check(static_cast<const M&>(m)); };
  return c;
}

TEST(FileServerSchema, ParseEdgeCases) {
  // The flag after the hex is the expected completeness, which a missing required field at any
  // depth turns false. In 08 00 12 04 72 02 08 01 the status is 0, field 2 is an attr of four
  // bytes, and its field 14 is a time with sec 1 and no husec, so the whole reply counts as
  // incomplete.
  const std::vector<CompletenessCase> cases = {
      // Replies that require status, and nested records that require their times.
      Parse<GetattrResponse>("getattr: status only", "08 00", true,
                             [](const GetattrResponse& r) { EXPECT_FALSE(r.has_attr()); }),
      Parse<GetattrResponse>("getattr: attr without status", "12 00", false),
      Parse<GetattrResponse>("getattr: mtime without husec", "08 00 12 04 72 02 08 01", false),
      Parse<ReadFileResponse>("read: status only", "08 00", true,
                              [](const ReadFileResponse& r) { EXPECT_EQ(r.blockinfo_size(), 0); }),
      Parse<ReadFileResponse>("read: empty", "", false),
      Parse<WriteFileResponse>("write: postopattr with a half time", "08 00 22 04 72 02 10 05",
                               false),
      Parse<MkdirResponse>("mkdir: preParentAttr mtime without husec", "08 00 22 04 12 02 08 01",
                           false),
      Parse<PathWalkPlusResponse>("walk: presult attr with an empty time",
                                  "08 00 1a 04 12 02 72 00", false),
      Parse<PrintServerResponse>("print server: empty", "", false),
      Parse<ServerThreadInfoList>("list holding an empty print-server reply", "0a 00", false),
      Parse<SetTraceLevelResponse>("set trace level: empty", "", false),
      Parse<SnapVolumeResponse>("snap volume: empty", "", false),
      Parse<ContainerDeleteResponse>("container delete: empty", "", false),
      Parse<ContainerDeleteRequest>("container delete request: empty", "", true),
      Parse<KvStoreMultiopResponse>("multiop: storage pool with an incomplete uuid",
                                    "08 00 2a 02 12 00", false),
      Parse<TestShardRequest>("test shard: sattr with an empty atime", "1a 02 32 00", false),
      Parse<AllocateFidResponse>("allocate fid: cinfo with an incomplete server",
                                 "08 00 1a 06 7a 04 42 02 12 00", false),
      // Replies whose status is optional: empty means success.
      Parse<DirConnectResponse>("dir connect: empty", "", true,
                                [](const DirConnectResponse& r) { EXPECT_EQ(r.status(), 0); }),
      Parse<AdviseFileResponse>("advise: empty", "", true),
      Parse<SetDebugInfoResponse>("set debug info: empty", "", true),
      Parse<FsNullProcResponse>("null proc: empty", "", true),
      Parse<VolumeCheckResponse>("volume check: empty", "", true),
      Parse<ScanFileClustersResponse>("cluster scan: empty", "", true),
      Parse<SnapMultiContainerResponse>("multi snap: snaps only", "12 00", true),
      Parse<ContainerMapResponse>("container map: mappedcids only", "10 05", true),
      Parse<TabletRangeCheckResponse>("tablet range check: empty", "", true),
      // Declared defaults and first enum values.
      Parse<WriteFileRequest>(
          "write: writetype", "", true,
          [](const WriteFileRequest& r) { EXPECT_EQ(r.writetype(), Unstable); }),
      Parse<AdviseFileRequest>(
          "advise: type", "", true,
          [](const AdviseFileRequest& r) { EXPECT_EQ(r.type(), ADVISE_FILE_WILLNEED); }),
      Parse<PathWalkPlusResponse>("walk: pstatus", "08 00", true,
                                  [](const PathWalkPlusResponse& r) {
                                    // Only status was sent, so WalkDone is the default here and
                                    // not something the server reported; has_pstatus() tells the
                                    // two apart.
                                    EXPECT_FALSE(r.has_pstatus());
                                    EXPECT_EQ(r.pstatus(), WalkDone);
                                  }),
      Parse<TestDnlcRequest>(
          "dnlc: op", "", true,
          [](const TestDnlcRequest& r) { EXPECT_EQ(r.op(), DnlcSetPassThrough); }),
      Parse<KvMutationMsg>("kv mutation: setOp", "", true,
                           [](const KvMutationMsg& r) { EXPECT_TRUE(r.setop()); }),
      Parse<KvstoreGetKeyRequest>("get key: op", "", true,
                                  [](const KvstoreGetKeyRequest& r) {
                                    EXPECT_EQ(r.op(), KvstoreGetKeyRequest::GetSmallestKey);
                                  }),
      Parse<DeleteAsyncEntry>("delete async: flags and delay", "0a 00", true,
                              [](const DeleteAsyncEntry& r) {
                                // The bytes hold just an empty field 1. Both other fields are
                                // absent, and delay then reads true, so a sender that wants no
                                // delay has to write false.
                                EXPECT_EQ(r.flags(), DeleteTypeMe);
                                EXPECT_TRUE(r.delay());
                              }),
      Parse<DumpContainersRequest>(
          "dump: maxContainers", "", true,
          [](const DumpContainersRequest& r) { EXPECT_EQ(r.maxcontainers(), 100u); }),
      Parse<ContainerCreateRequest>(
          "container create: needsConfirm", "", true,
          [](const ContainerCreateRequest& r) { EXPECT_TRUE(r.needsconfirm()); }),
      Parse<SnapVolumeV2Request>(
          "snap v2: matchFeatureList", "", true,
          [](const SnapVolumeV2Request& r) { EXPECT_TRUE(r.matchfeaturelist()); }),
      Parse<DeleteDBStoreRequest>(
          "delete db store: fileType", "", true,
          [](const DeleteDBStoreRequest& r) { EXPECT_EQ(r.filetype(), FTRegular); }),
      Parse<ContainerMutationMsg>(
          "container mutation: op", "", true,
          [](const ContainerMutationMsg& r) { EXPECT_EQ(r.op(), InvalidOp); }),
      Parse<SnapVolumeResponse>("snap volume: 17 with snapshotInfo", "08 11 12 00", true,
                                [](const SnapVolumeResponse& r) {
                                  // 08 11 is status 17 and 12 00 an empty but present
                                  // snapshotInfo. A nonzero status does not keep the record out,
                                  // and its snapshotInProgress falls back to true.
                                  EXPECT_EQ(r.status(), 17);
                                  EXPECT_TRUE(r.snapshotinfo().snapshotinprogress());
                                }),
      // Unknown enum values leave the field absent (3.21 keeps the bytes as unknown
      // fields and writes them out again).
      Parse<AdviseFileRequest>("advise: type 1", "10 01", true,
                               [](const AdviseFileRequest& r) {
                                 // The three lines show the two sides of an unknown value: type()
                                 // reads as WILLNEED, yet a program that parses and forwards the
                                 // message still passes on the 1 it did not understand.
                                 EXPECT_FALSE(r.has_type());
                                 EXPECT_EQ(r.type(), ADVISE_FILE_WILLNEED);
                                 EXPECT_EQ(ToHex(r.SerializeAsString()), "10 01");
                               }),
      Parse<PathWalkPlusResponse>(
          "walk: pstatus 6", "08 00 10 06", true,
          [](const PathWalkPlusResponse& r) { EXPECT_FALSE(r.has_pstatus()); }),
      Parse<TestDnlcRequest>("dnlc: op 6", "08 06", true,
                             [](const TestDnlcRequest& r) { EXPECT_FALSE(r.has_op()); }),
      Parse<KvstoreGetKeyRequest>("get key: op 4", "20 04", true,
                                  [](const KvstoreGetKeyRequest& r) { EXPECT_FALSE(r.has_op()); }),
      Parse<KvStoreMultiopResponse>("multiop: opFailed 0", "08 00 10 00", true,
                                    [](const KvStoreMultiopResponse& r) {
                                      // 0 is no value of this enum, so an explicit 0 is dropped
                                      // like any other unknown number. InvalidOp is therefore a
                                      // nonzero value that stands for "not set".
                                      EXPECT_FALSE(r.has_opfailed());
                                      EXPECT_EQ(r.opfailed(), KvStoreMultiopResponse::InvalidOp);
                                    }),
      Parse<DeleteDanglingRequest>("delete dangling: ftype 0", "10 00", true,
                                   [](const DeleteDanglingRequest& r) {
                                     // FTRegular is 1, as the create-dangling bytes further down
                                     // show, so a sender that writes 0 for "no type" is read as
                                     // naming a regular file.
                                     EXPECT_FALSE(r.has_ftype());
                                     EXPECT_EQ(r.ftype(), FTRegular);
                                   }),
      Parse<DeleteAsyncEntry>("delete async: flags 4", "10 04", true,
                              [](const DeleteAsyncEntry& r) {
                                // Reading flags() alone would turn the unknown 4 into
                                // DeleteTypeMe, so code that must notice a newer kind of delete
                                // has to ask has_flags() first.
                                EXPECT_FALSE(r.has_flags());
                                EXPECT_EQ(r.flags(), DeleteTypeMe);
                              }),
      Parse<ScanFileClustersResponse::Cluster>("cluster: ctype 4", "10 04", true,
                                               [](const ScanFileClustersResponse::Cluster& r) {
                                                 EXPECT_FALSE(r.has_ctype());
                                                 EXPECT_EQ(r.ctype(), FCT_OLDLZF);
                                               }),
      // Fields that carry plain numbers where an enum exists.
      Parse<PermissionRequest>("permission: access 3", "10 03", true,
                               [](const PermissionRequest& r) { EXPECT_EQ(r.access(), 3u); }),
      Parse<GetContainerStateRequest>(
          "container state: type 3", "08 03", true,
          [](const GetContainerStateRequest& r) { EXPECT_EQ(r.type(), 3u); }),
      Parse<CreateDevRequest>("create dev: subtype 2", "18 02", true,
                              [](const CreateDevRequest& r) {
                                // 18 02 is field 3 with value 2. The value is kept and reported as
                                // present, where an enum without a 2 would have dropped it.
                                EXPECT_TRUE(r.has_subtype());
                                EXPECT_EQ(static_cast<int>(r.subtype()), 2);
                              }),
      // Repeated numbers also arrive packed; unused field numbers are skipped.
      Parse<SnapChainListResponse>("snap chain: packed snapId", "08 00 12 02 05 06", true,
                                   [](const SnapChainListResponse& r) {
                                     // An ASSERT in a lambda leaves only the lambda, which is why
                                     // it must return void. It guards the two index reads below:
                                     // 12 02 05 06 is one packed block that must yield two ids.
                                     ASSERT_EQ(r.snapid_size(), 2);
                                     EXPECT_EQ(r.snapid(0), 5u);
                                     EXPECT_EQ(r.snapid(1), 6u);
                                   }),
      Parse<TestDnlcResponse>("dnlc stats: unused field 4", "12 02 20 07", true,
                              [](const TestDnlcResponse& r) {
                                // The sub-message holds nothing but 20 07, field 4 with value 7.
                                // Skipping it leaves stats present but empty, so its counters read
                                // 0 rather than 7.
                                EXPECT_TRUE(r.has_stats());
                                EXPECT_EQ(r.stats().numadds(), 0u);
                              }),
      Parse<MiniInodeMsg>("inode: keys are bytes, not UTF-8", "8a 01 02 ff fe", true,
                          [](const MiniInodeMsg& r) {
                            // Neither ff nor fe can occur in UTF-8. The literal contains no zero
                            // byte, so building the string from a C string does not cut it short;
                            // a key with a zero in it would need an explicit length.
                            EXPECT_EQ(r.startkey(), std::string("\xff\xfe"));
                            EXPECT_EQ(ToHex(r.SerializeAsString()), "8a 01 02 ff fe");
                          }),
  };
  // The table above is data only; the parsing and the check callbacks are left to this call.
  testutil::ExpectCompleteness(cases);
}

TEST(FileServerSchema, EnumValues) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the generated _IsValid functions are free or
    // static, also for the enum nested in GetContainerStateRequest.
    bool (*valid)(int);
    int value;
    bool expected;
  };
  // Validity is tested number by number, not as a range or a mask: 7 and 66 fall in gaps of FSProg
  // although 141 and 9999 are valid. AccessBits 3 is invalid too, so an enum field would lose that
  // value, while the plain number in PermissionRequest.access keeps it.
  const Case cases[] = {
      {"FSProg 1", FSProg_IsValid, 1, true},
      {"FSProg 7", FSProg_IsValid, 7, false},
      {"FSProg 66", FSProg_IsValid, 66, false},
      {"FSProg 141", FSProg_IsValid, 141, true},
      {"FSProg 9999", FSProg_IsValid, 9999, true},
      {"FSProg 10000", FSProg_IsValid, 10000, false},
      {"AccessBits 3", AccessBits_IsValid, 3, false},
      {"AccessBits 63", AccessBits_IsValid, 63, true},
      {"ContainerType 3", GetContainerStateRequest::ContainerType_IsValid, 3, false},
      {"ContainerType 64", GetContainerStateRequest::ContainerType_IsValid, 64, false},
      {"ContainerType 32", GetContainerStateRequest::ContainerType_IsValid, 32, true},
      {"AdviseFileType 2", AdviseFileType_IsValid, 2, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.valid(c.value), c.expected) << c.what;
  }
  // The procedure enum's default is its first value.
  EXPECT_EQ(FSProg_MIN, GetattrProc);
  // MIN and MAX follow the numbers, not the order in the schema. A new procedure numbered above
  // FsNullProc would fail this line.
  EXPECT_EQ(FSProg_MAX, FsNullProc);
}

// Messages as the client builds them, their text form for protoc, and the bytes
// worked out by hand from the field numbers and types.
struct WireCase {
  const char* type;  // without the package
  // Called twice for a case, once on a worker thread and once in the comparison, so it has to give
  // the same bytes both times and share no state with other cases.
  std::function<std::string()> build;
  const char* text;
  // Double spaces only set the fields apart for the reader; both sides are brought to one hex form
  // before they are compared.
  const char* wire;
};

// This fid is always the seven bytes 08 81 10 10 10 18 02, which is why the cases that use it show
// a length of 07. In the middle pair the first 10 is the tag of cinum and the second its value,
// 16.
void SetFid(FidMsg* f) {
  f->set_cid(2049);
  f->set_cinum(16);
  f->set_uniq(2);
}

// M cannot be deduced from a lambda, so callers name it. The closure keeps its own copy of fill
// and starts from a new message on every call, so nothing carries over. fill must set the required
// fields, such as status in ReadFileResponse, because protobuf treats serializing an incomplete
// message as an error.
template <class M>
std::function<std::string()> Build(std::function<void(M*)> fill) {
  return [fill] {
    M m;
    fill(&m);
    return m.SerializeAsString();
  };
}

TEST(FileServerSchema, WireBytesMatchProtoc) {
  const std::vector<WireCase> cases = {
      {"GetattrRequest", Build<GetattrRequest>([](GetattrRequest* m) {
         SetFid(m->mutable_node());
         m->mutable_creds()->set_uid(1000);
         m->mutable_creds()->add_gids(1000);
         m->mutable_creds()->set_username("u");
       }),
       "node { cid: 2049 cinum: 16 uniq: 2 } creds { uid: 1000 gids: 1000 userName: \"u\" }",
       "0a 07 08 81 10 10 10 18 02  12 09 08 e8 07 10 e8 07 22 01 75"},
      {"GetattrResponse", Build<GetattrResponse>([](GetattrResponse* m) {
         m->set_status(0);
         AttrMsg* a = m->mutable_attr();
         a->set_type(FTRegular);
         // Octal 0100644 is 33188 in the text form, and as a varint a4 83 02: 2 * 16384 + 3 * 128
         // + 36.
         a->set_mode(0100644);
         a->set_size(5);
         a->mutable_mtime()->set_sec(1);
         a->mutable_mtime()->set_husec(2);
       }),
       "status: 0 attr { type: FTRegular mode: 33188 size: 5 mtime { sec: 1 husec: 2 } }",
       "08 00 12 0e 10 01 18 a4 83 02 38 05 72 04 08 01 10 02"},
      // A read through shared memory of 100 bytes at offset 8190: two pages.
      {"ReadFileRequest", Build<ReadFileRequest>([](ReadFileRequest* m) {
         SetFid(m->mutable_fid());
         // Bytes 8190 to 8289 straddle 8192, hence the two shmIndex values. In a read offset is
         // field 2 and count field 3; in the write requests below the two numbers are swapped, so
         // bytes of one call do not fit the other.
         m->set_offset(8190);
         m->set_count(100);
         m->set_shmsegid(7);
         m->add_shmindex(3);
         m->add_shmindex(4);
         // False is also what an absent bool reads, but having been set it still goes out, as 40
         // 00.
         m->set_isremote(false);
         m->mutable_creds()->set_uid(1000);
         // The shift needs the 64-bit 1, since shifting a 32-bit int by 32 is undefined. The value
         // 4294967301 does not fit 32 bits, so a narrower field would lose the upper part and read
         // 5.
         m->set_clientid((uint64_t{1} << 32) | 5);
         m->set_maxcompressortype(3);
       }),
       "fid { cid: 2049 cinum: 16 uniq: 2 } offset: 8190 count: 100 shmSegId: 7 shmIndex: 3 "
       "shmIndex: 4 isremote: false creds { uid: 1000 } clientid: 4294967301 maxCompressorType: 3",
       "0a 07 08 81 10 10 10 18 02  10 fe 3f  18 64  28 07  30 03 30 04  40 00  4a 03 08 e8 07"
       "  60 85 80 80 80 10  68 03"},
      // A remote read by name, repeated after a checksum failure.
      {"ReadFileRequest", Build<ReadFileRequest>([](ReadFileRequest* m) {
         m->set_offset(0);
         m->set_count(65536);
         m->set_needrespattrs(true);
         m->set_isremote(true);
         m->set_retryingoncrcfailure(true);
         // The file is named by a directory fid plus a path, and fid itself stays unset. filePath
         // is field 16, so its tag takes two bytes, 82 01, where dirFid in field 15 needs only 7a.
         SetFid(m->mutable_dirfid());
         m->set_filepath("f");
       }),
       "offset: 0 count: 65536 needRespAttrs: true isremote: true retryingOnCrcFailure: true "
       "dirFid { cid: 2049 cinum: 16 uniq: 2 } filePath: \"f\"",
       "10 00  18 80 80 04  38 01  40 01  58 01  7a 07 08 81 10 10 10 18 02  82 01 01 66"},
      {"ReadFileResponse", Build<ReadFileResponse>([](ReadFileResponse* m) {
         m->set_status(0);
         // count is 8192 + 100, while the two block lengths add up to 912. A compressed block is
         // listed with its shorter length, so count cannot be recomputed from the blocks.
         m->set_count(8292);
         m->set_eof(true);
         m->set_isremote(true);
         ReadResponseBlockInfo* b = m->add_blockinfo();
         b->set_length(100);
         // The checksum travels as a varint, not as four fixed bytes: 0x04030201 becomes 81 84 8c
         // 20. It is field 2 here but field 4 in the block records of a write, so the two record
         // types are not interchangeable.
         b->set_crc(0x04030201);
         // b now points at a second entry owned by the message; the setters below no longer touch
         // the first, which stays without a compression flag.
         b = m->add_blockinfo();
         b->set_length(812);
         b->set_crc(7);
         b->set_iscompressed(true);
         b->set_compressortype(3);
         // 944 is 32 more than the lengths 100 + 812, just as 4132 in the write below is 32 more
         // than 4000 + 100. Protobuf does not check the relation, so a changed length has to be
         // carried over here by hand.
         m->set_encryptedlength(944);
         m->mutable_datakey()->set_key("k");
       }),
       "status: 0 count: 8292 eof: true isremote: true blockInfo { length: 100 crc: 67305985 } "
       "blockInfo { length: 812 crc: 7 iscompressed: true compressorType: 3 } "
       "encryptedLength: 944 dataKey { key: \"k\" }",
       "08 00  10 e4 40  18 01  28 01  4a 07 08 64 10 81 84 8c 20  4a 09 08 ac 06 10 07 18 01 28 03"
       "  60 b0 07  6a 03 0a 01 6b"},
      // A remote, encrypted write of one compressed and one plain block.
      {"WriteFileRequest", Build<WriteFileRequest>([](WriteFileRequest* m) {
         SetFid(m->mutable_fid());
         m->set_count(8292);
         m->set_offset(65536);
         m->set_needrespattrs(true);
         m->set_isremote(true);
         m->mutable_creds()->set_uid(1000);
         // The order of the add calls is the order on the wire: the compressed block of 4000 bytes
         // comes first, then the plain one of 100. Only the first carries 18 01; the compressor
         // type is set once for the whole request, not per block as in the read reply.
         WriteRequestBlockInfo* b = m->add_blockinfo();
         b->set_length(4000);
         b->set_iscompressed(true);
         b->set_crc(7);
         b = m->add_blockinfo();
         b->set_length(100);
         b->set_crc(9);
         m->set_checkpermsforowner(true);
         m->set_compressortype(1);
         m->set_encryptedlength(4132);
         m->mutable_datakey()->set_key("k");
       }),
       "fid { cid: 2049 cinum: 16 uniq: 2 } count: 8292 offset: 65536 needRespAttrs: true "
       "isremote: true creds { uid: 1000 } blockInfo { length: 4000 iscompressed: true crc: 7 } "
       "blockInfo { length: 100 crc: 9 } checkPermsForOwner: true compressorType: 1 "
       "encryptedLength: 4132 dataKey { key: \"k\" }",
       "0a 07 08 81 10 10 10 18 02  10 e4 40  18 80 80 04  38 01  40 01  5a 03 08 e8 07"
       "  6a 07 08 a0 1f 18 01 20 07  6a 04 08 64 20 09  88 01 01  90 01 01  a0 01 a4 20"
       "  aa 01 03 0a 01 6b"},
      // A write through shared memory.
      {"WriteFileRequest", Build<WriteFileRequest>([](WriteFileRequest* m) {
         m->set_shmsegid(7);
         m->set_isremote(false);
         m->set_writetype(DataSync);
         WriteRequestBlockInfo* b = m->add_blockinfo();
         b->set_length(100);
         b->set_crc(9);
         // The vector sits inside the block record, so its seven bytes (2a 05 and the five after)
         // count toward the record's length of 0b, 11. Its len repeats the block length of 100.
         ShmIovec* v = b->add_shmiov();
         v->set_base(8192);
         v->set_len(100);
       }),
       "shmSegId: 7 isremote: false writetype: DataSync "
       "blockInfo { length: 100 crc: 9 shmiov { base: 8192 len: 100 } }",
       "28 07  40 00  60 03  6a 0b 08 64 20 09 2a 05 08 80 40 10 64"},
      {"WriteFileResponse", Build<WriteFileResponse>([](WriteFileResponse* m) {
         m->set_status(0);
         // The attributes before and after the write are different message types: size is field 1
         // in this one and field 7 in postopattr.
         m->mutable_preopattr()->set_size(1);
         m->mutable_preopattr()->mutable_mtime()->set_sec(1);
         m->mutable_preopattr()->mutable_mtime()->set_husec(2);
         m->mutable_postopattr()->set_size(8292);
         // A negative count costs ten bytes, fd, eight times ff and 01, because the field is not
         // zigzag-coded; as zigzag, -3 would be the single byte 05.
         m->set_deltabtreeblocks(-3);
       }),
       "status: 0 preopattr { size: 1 mtime { sec: 1 husec: 2 } } postopattr { size: 8292 } "
       "deltaBTreeBlocks: -3",
       "08 00  1a 08 08 01 12 04 08 01 10 02  22 03 38 e4 40  40 fd ff ff ff ff ff ff ff ff 01"},
      {"WriteFileResponse",
       Build<WriteFileResponse>([](WriteFileResponse* m) { m->set_status(52); }), "status: 52",
       "08 34"},
      // needRespAttrs false is sent, not left out.
      {"CreateDanglingWithTimeoutRequest",
       Build<CreateDanglingWithTimeoutRequest>([](CreateDanglingWithTimeoutRequest* m) {
         m->set_cid(2049);
         m->set_ftype(FTRegular);
         // Octal 0666 is 438 in the text form and b6 03 on the wire.
         m->mutable_sattr()->set_mode(0666);
         m->set_deleteaftersecs(7200);
         m->set_needrespattrs(false);
         m->set_deleteflags(DeleteTypeMe);
       }),
       "cid: 2049 ftype: FTRegular sattr { mode: 438 } deleteAfterSecs: 7200 "
       "needRespAttrs: false deleteFlags: DeleteTypeMe",
       "08 81 10  10 01  1a 03 08 b6 03  20 a0 38  28 00  40 01"},
      // A mirror snapshot sends matchFeatureList false.
      {"SnapVolumeV2Request", Build<SnapVolumeV2Request>([](SnapVolumeV2Request* m) {
         m->set_snapname("s");
         m->set_volid(5);
         m->set_rwrootcid(2049);
         m->set_ismirrorsnapshot(true);
         m->set_verifier(9);
         // The default is true, so leaving this call out would not mean false: the reader would
         // match the feature list.
         m->set_matchfeaturelist(false);
       }),
       "snapName: \"s\" volId: 5 rwRootCid: 2049 isMirrorSnapshot: true verifier: 9 "
       "matchFeatureList: false",
       "0a 01 73  10 05  18 81 10  20 01  40 09  50 00"},
      // Declared op first, written in field-number order.
      {"FsckPhase6FileEntry", Build<FsckPhase6FileEntry>([](FsckPhase6FileEntry* m) {
         m->set_op(EndOfFile);
         m->mutable_fid()->set_cid(1);
       }),
       "op: EndOfFile fid { cid: 1 }", "0a 02 08 01 10 04"},
      {"XTruncateRequest", Build<XTruncateRequest>([](XTruncateRequest* m) { m->set_nchunks(-1); }),
       "nchunks: -1", "58 ff ff ff ff ff ff ff ff ff 01"},
  };
  // protoc takes a while to start; run its calls on a few threads.
  struct Protoc {
    // The flags start false, so a slot whose protoc call did not succeed is not mistaken for a
    // good one.
    bool encoded = false, decoded = false;
    std::string encoding, decoding;
  };
  // Sized in full before a thread starts. Each worker writes only the slots it has claimed and the
  // vector never grows, so references into it stay valid and no lock is needed.
  std::vector<Protoc> runs(cases.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    // The lambda captures cases, runs and next by reference, so the threads must be joined before
    // those go out of scope. Leaving the test earlier would also destroy running threads, which
    // ends the program; the assertions therefore wait until after the join.
    workers.emplace_back([&] {
      // The atomic increment gives every index to exactly one worker. Each worker stops at its
      // first index past the end, so the counter finishes at cases.size() + 4, which does no harm.
      for (size_t i; (i = next++) < cases.size();) {
        const std::string type = std::string("velk.fs.") + cases[i].type;
        Protoc& r = runs[i];
        r.encoding = testutil::ProtocEncode(type, "fileserver.proto", cases[i].text, &r.encoded);
        r.decoding = testutil::ProtocDecode(type, "fileserver.proto", cases[i].build(), &r.decoded);
      }
    });
  }
  // The join also makes the workers' writes to runs visible to this thread, so the loop below may
  // read them without further locking.
  for (std::thread& w : workers) w.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    const WireCase& c = cases[i];
    // The type alone would not identify a case, since ReadFileRequest and WriteFileRequest occur
    // twice; the text form tells them apart.
    SCOPED_TRACE(std::string(c.type) + " { " + c.text + " }");
    const std::string want = FromHex(c.wire);
    // Our bytes are compared before protoc's result is looked at, so a mismatch is reported even
    // when protoc could not run. Comparing hex rather than raw strings keeps the failure message
    // readable.
    EXPECT_EQ(ToHex(c.build()), ToHex(want));
    const Protoc& r = runs[i];
    // Ends the whole test, not just this case: when protoc fails here, the cases after it are not
    // compared.
    ASSERT_TRUE(r.encoded) << "protoc --encode failed";
    EXPECT_EQ(ToHex(r.encoding), ToHex(want));
    // protoc reads our bytes as the same message, every field known by name
    // (it prints unknown fields by number, e.g. "17: 5").
    ASSERT_TRUE(r.decoded) << "protoc --decode failed";
    // Without this, empty output would pass the loop below, which would have no line to test.
    EXPECT_FALSE(r.decoding.empty());
    std::istringstream lines(r.decoding);
    for (std::string line; std::getline(lines, line);) {
      // Fields of sub-messages are indented, so the first character that is not a space decides. A
      // line with a closing brace passes; a line such as "  17: 5" fails at any depth.
      const size_t first = line.find_first_not_of(' ');
      // npos is tested first so that a blank line is not indexed. The cast is needed because
      // std::isdigit is undefined for negative values, which a plain char can hold.
      EXPECT_TRUE(first == std::string::npos ||
                  !std::isdigit(static_cast<unsigned char>(line[first])))
          << line;
    }
  }
}

}  // namespace
}  // namespace velk::fs
