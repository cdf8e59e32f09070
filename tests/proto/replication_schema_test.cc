// Edge cases of the replication, volume-dump and cluster-metrics schemas:
// exact wire bytes cross-checked with protoc, defaults, required fields
// (also deep inside lists), unknown enum values and the procedure numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "proto/clustermetrics.pb.h"
#include "proto/replicationserver.pb.h"
#include "proto/volumemirrorcommon.pb.h"
#include "testutil/schema_checks.h"

namespace velk::fs {
namespace {

namespace cm = clustermetrics;

using testutil::CheckedParse;
using testutil::CompletenessCase;
using testutil::FromHex;
using testutil::GoldenWireCase;
using testutil::ToHex;

// Each case ties three forms of one message together: protobuf text with its type and .proto file,
// the expected bytes in hex, and a lambda that builds the message through the generated setters.
// Spaces in the hex only group bytes for the reader. A renumbered or retyped field breaks the
// match, so a failure here means data already written in the old form would be read differently.
TEST(ReplicationSchemaWire, MatchesProtocAndGoldenBytes) {
  const std::vector<GoldenWireCase> cases = {
      {"envelope: header, a one-byte and a two-byte operation tag", "velk.fs.ReplicationOpRequest",
       "replicationserver.proto",
       "header { version: 1 opTimeOnPrimary { sec: 2 husec: 3 } } doResyncFromReq { } "
       "syncFileAndConfirm { }",
       "0a08 0801 2204 08021003  7a00  9a0200",
       [] {
         // The header takes 8 bytes: 08 01 is the version, then 22 04 opens field 4 with sec 2 and
         // husec 3. Tag 7a is 15*8+2, the last field number that fits a one-byte tag. Field 35
         // gives 35*8+2 = 282, which needs the two bytes 9a 02. The empty operations are still
         // written, each with length 0.
         ReplicationOpRequest m;
         m.mutable_header()->set_version(1);
         m.mutable_header()->mutable_optimeonprimary()->set_sec(2);
         m.mutable_header()->mutable_optimeonprimary()->set_husec(3);
         m.mutable_doresyncfromreq();
         m.mutable_syncfileandconfirm();
         return m.SerializeAsString();
       }},
      {"envelope reply: failureCause is field 30", "velk.fs.ReplicationOpResponse",
       "replicationserver.proto", "status: -1 failureCause: UPSTREAM_MISMATCH",
       "18ffffffffffffffffff01 f00101",
       [] {
         // A negative status is sign-extended to 64 bits before varint encoding, so -1 takes ten
         // bytes after tag 18. The tag f0 01 is 240, which is 30*8 with wire type 0.
         ReplicationOpResponse m;
         m.set_status(-1);
         m.set_failurecause(UPSTREAM_MISMATCH);
         return m.SerializeAsString();
       }},
      {"deleteInodeList is one tag per element", "velk.fs.ResyncRecord", "replicationserver.proto",
       "deleteInodeList: 1 deleteInodeList: 300 isOrphanListNew: false", "4801 48ac02 5000",
       [] {
         // Tag 48 (field 9, varint) is repeated before each element, so this list is written
         // unpacked. 300 becomes ac 02: 0x2c + 2*128. The false is written as 50 00 because it was
         // set; leaving it out would make the reader see the default, true.
         ResyncRecord m;
         m.add_deleteinodelist(1);
         m.add_deleteinodelist(300);
         m.set_isorphanlistnew(false);
         return m.SerializeAsString();
       }},
      {"an unset maxCount is not written", "velk.fs.GetVolumeDumpHeaderRequest",
       "replicationserver.proto", "srcVolumeId: 7 startIndex: 100", "0807 2064",
       [] {
         GetVolumeDumpHeaderRequest m;
         m.set_srcvolumeid(7);
         // Reading maxcount() returns its default of 100 without marking the field as set. The 100
         // therefore appears only as startIndex (20 64), and no maxCount tag is written.
         m.set_startindex(m.maxcount());
         return m.SerializeAsString();
       }},
      {"dump header: a negative id, field 18 with a two-byte tag", "velk.fs.VolumeDumpFileHeader",
       "volumemirrorcommon.proto",
       "fixedHeader { magic: \"\" srcVolumeId: -1 featureList { } } "
       "containerList { rwCid: 5 vnholes { vnHole { info { uniq: 9 } } } }",
       "0a10 1200 38ffffffffffffffffff01 920100  120a 0805 3206 0a04 32021009",
       [] {
         // Nested lengths must add up: the fixed header holds 2 bytes for magic, 11 for the tag
         // and ten-byte -1, and 3 for the empty featureList, giving 0x10. The container list is 10
         // bytes: 2 for rwCid and 8 for vnholes with its tag and length. Field 18 has the tag
         // 18*8+2 = 146, written 92 01.
         VolumeDumpFileHeader m;
         VolumeDumpFileHeaderFixed* f = m.mutable_fixedheader();
         f->set_magic("");
         f->set_srcvolumeid(-1);
         f->mutable_featurelist();
         VolumeDumpContainerList* c = m.add_containerlist();
         c->set_rwcid(5);
         c->mutable_vnholes()->add_vnhole()->mutable_info()->set_uniq(9);
         return m.SerializeAsString();
       }},
      {"progressPercent is a double", "velk.fs.clustermetrics.TaskAttemptMetric",
       "clustermetrics.proto", "progressPercent: 0.5 partitionId: -3",
       "19000000000000e03f 38fdffffffffffffffff01",
       [] {
         // Tag 19 is field 3 with wire type 1, eight little-endian bytes, and 0.5 is
         // 0x3fe0000000000000. Changing the field to float would change both the tag and the
         // width. The -3 is again a ten-byte varint, starting with fd.
         cm::TaskAttemptMetric m;
         m.set_progresspercent(0.5);
         m.set_partitionid(-3);
         return m.SerializeAsString();
       }},
      {"node metrics: nested records and fields above 15", "velk.fs.clustermetrics.NodeMetric",
       "clustermetrics.proto",
       "finalMetric { hostname: \"h\" } eventMetric { serverCapacitySizeMB: 1 } rpcCount: 2 "
       "netMetrics { ifaceName: \"\" }",
       "5a03 220168  6203 a00101  800102  ca0202 0a00",
       [] {
         // Output follows field numbers: 11 and 12 for the nested records, 16 for rpcCount (80 01)
         // and 41 for netMetrics (ca 02). Inside eventMetric, field 20 also needs a two-byte tag,
         // a0 01, so that record is 3 bytes long.
         cm::NodeMetric m;
         m.mutable_finalmetric()->set_hostname("h");
         m.mutable_eventmetric()->set_servercapacitysizemb(1);
         m.set_rpccount(2);
         m.add_netmetrics()->set_ifacename("");
         return m.SerializeAsString();
       }},
      {"an empty OtherMetric.FinalMetric is its tag and length 0",
       "velk.fs.clustermetrics.OtherMetric", "clustermetrics.proto",
       "applicationId: \"a\" metricGroupName: \"g\" finalMetric { }", "0a0161 120167 1a00",
       [] {
         // Calling mutable_finalmetric() is enough to make the submessage present, even though
         // nothing in it is set. The reader can therefore tell an empty record from a missing one.
         cm::OtherMetric m;
         m.set_applicationid("a");
         m.set_metricgroupname("g");
         m.mutable_finalmetric();
         return m.SerializeAsString();
       }},
      {"the enum commandId is a varint", "velk.fs.clustermetrics.ExecuteCommandRequest",
       "clustermetrics.proto", "creds { } commandId: DISK_LIST args: \"x\"", "0a00 1003 1a0178",
       [] {
         // DISK_LIST goes out as its number, 3, after tag 10. The name never reaches the wire, so
         // renumbering the enum would change the meaning of stored or sent commands.
         cm::ExecuteCommandRequest m;
         m.mutable_creds();
         m.set_commandid(cm::DISK_LIST);
         m.set_args("x");
         return m.SerializeAsString();
       }},
      {"repeated strings are one per tag", "velk.fs.clustermetrics.ExecuteCommandResponse",
       "clustermetrics.proto", "stdoutLines: \"a\" stdoutLines: \"b\"", "1a0161 1a0162",
       [] {
         // Strings cannot be packed, so tag 1a is written before each line and the order of the
         // add calls is the order on the wire.
         cm::ExecuteCommandResponse m;
         m.add_stdoutlines(std::string(1, 'a'));
         m.add_stdoutlines(std::string(1, 'b'));
         return m.SerializeAsString();
       }},
  };
  testutil::ExpectGoldenWire(cases);
}

// A protobuf parser must take a repeated scalar in either form, whichever one the schema writes.
// These fields are fed length-delimited blocks to show that a peer which packs them is still
// understood.
TEST(ReplicationSchemaWire, PackedFormOfRepeatedScalarsIsAccepted) {
  ResyncRecord r;
  // Tag 4a is field 9 with wire type 2: a 3-byte block holding 1 and 300. The 48 05 after it is
  // the same field unpacked. Both forms append to one list in arrival order, giving 1, 300, 5.
  ASSERT_TRUE(CheckedParse(&r, FromHex("4a03 01ac02 4805")));
  // The size is asserted before the elements are indexed, so a short list stops the test instead
  // of reading past its end.
  ASSERT_EQ(r.deleteinodelist_size(), 3);
  EXPECT_EQ(r.deleteinodelist(1), 300u);
  EXPECT_EQ(r.deleteinodelist(2), 5u);

  ContainerResyncProgressInfoRequest q;
  // Two packed lists follow each other: field 1 holds 1 and 2, field 2 holds 4, 5 and 6. Each
  // block's length byte marks where its values end.
  ASSERT_TRUE(CheckedParse(&q, FromHex("0a020102 1203 040506")));
  EXPECT_EQ(q.cid_size(), 2);
  EXPECT_EQ(q.volid_size(), 3);
}

// Each getter is called on a fresh temporary, so the value comes from the schema and not from a
// parse. Defaults are never sent: both ends must agree on them, and changing one changes how
// existing messages without the field are read.
TEST(ReplicationSchemaDefaults, AbsentFieldsReadTheirDefaults) {
  EXPECT_TRUE(ResyncRecord().isorphanlistnew());
  // A default does not count as presence. The getter says true while has_ says false, and callers
  // that must know whether the sender chose the value need has_.
  EXPECT_FALSE(ResyncRecord().has_isorphanlistnew());
  EXPECT_EQ(GetVolumeDumpHeaderRequest().maxcount(), 100);
  EXPECT_EQ(VolumeDumpFileRecord().recordtype(), TypeVolumeDumpHeader);
  EXPECT_EQ(DoResyncFromRequest().resynctype(), dumpFileResync);
  EXPECT_EQ(DoResyncRequest().resynctype(), dumpFileResync);
  // This status also reads as in progress when nobody set it, so the value alone does not prove
  // that a status was received.
  EXPECT_EQ(ResyncProgressRecord().status(), ResyncInProgress);
  EXPECT_EQ(CreateVNRequest().optype(), TxnOp);
  EXPECT_EQ(ReplicationOpResponse().failurecause(), NO_FAILURE);
  EXPECT_EQ(DoCreateRequest().ftype(), FTRegular);
  EXPECT_EQ(DoDeleteUnconfirmedRequest().ftype(), FTRegular);
  EXPECT_EQ(cm::ExecuteCommandRequest().commandid(), cm::DISK_ADD);
  EXPECT_EQ(VolumeDumpFileHeaderFixed().magic(), "");
  EXPECT_EQ(VolumePoint().magic(), "");
  EXPECT_EQ(GetVersionInfoResponse().status(), 0u);
  EXPECT_EQ(ResyncEndRequest().status(), 0);
}

// Every empty message of the volume-dump file is complete.
TEST(ReplicationSchemaRequired, VolumeDumpRecordsNeedNothing) {
  // The base class pointer lets unrelated generated types share one loop. A message type added to
  // this group needs its own entry here, since nothing collects the types automatically.
  std::unique_ptr<google::protobuf::MessageLite> all[] = {
      std::make_unique<ContainerVersionInfoMsg>(),
      std::make_unique<VnHoleEntryInfo>(),
      std::make_unique<VnHoleMessage>(),
      std::make_unique<VnHoleMessageList>(),
      std::make_unique<VolumeDumpContainerList>(),
      std::make_unique<VolumeDumpFileHeaderFixed>(),
      std::make_unique<VolumeDumpFileHeader>(),
      std::make_unique<VolumeContainerVersionList>(),
      std::make_unique<VolumeContainerVersion>(),
      std::make_unique<GetVolumeDumpHeaderRequest>(),
      std::make_unique<GetVolumeDumpHeaderResponse>(),
      std::make_unique<VolumeDumpFileRecord>(),
      std::make_unique<VolumeDumpFileFooter>(),
      std::make_unique<ContainerDumpFileHeader>(),
      std::make_unique<ContainerDumpFileFooter>(),
      std::make_unique<VolumePoint>(),
      std::make_unique<ContainerVersionInfoList>()};
  // Empty input parses successfully only if the type has no required field. Making a field
  // required would reject records written without it, and the printed type name shows which
  // message changed.
  for (auto& m : all) EXPECT_TRUE(CheckedParse(m.get(), "")) << m->GetTypeName();
}

TEST(ReplicationSchemaRequired, CompletenessCheck) {
  // Each row gives a description, a factory for a fresh message, the input in hex and whether the
  // result has all its required fields. Completeness is recursive: in 3206 1a04 6a020801 a request
  // holds a record, which holds an inode, whose mtime has sec but no husec, so the whole request
  // is incomplete. Presence is what counts, not content: an empty string or an empty header
  // satisfies a required field, while an unlisted enum value does not.
  const std::vector<CompletenessCase> cases = {
      {"InodeMsg without uid and gid", [] { return new InodeMsg; }, "0801", true},
      {"InodeMsg with an mtime lacking husec", [] { return new InodeMsg; }, "6a02 0801", false},
      {"InodeMsg with a complete ctime", [] { return new InodeMsg; }, "7204 08011002", true},
      {"ResyncRecord holding such an inode", [] { return new ResyncRecord; }, "1a04 6a020801",
       false},
      {"ResyncDataRequest holding such a record", [] { return new ResyncDataRequest; },
       "3206 1a04 6a020801", false},
      {"ResyncUndoDataRequest holding such a record", [] { return new ResyncUndoDataRequest; },
       "3206 1a04 6a020801", false},
      {"an empty ResyncRecord", [] { return new ResyncRecord; }, "", true},
      {"DoResyncFromResponse without status", [] { return new DoResyncFromResponse; }, "", false},
      {"DoResyncResponse without status", [] { return new DoResyncResponse; }, "", false},
      {"ResyncUndoEndResponse without status", [] { return new ResyncUndoEndResponse; }, "", false},
      {"ResyncUndoDataResponse without status", [] { return new ResyncUndoDataResponse; }, "",
       false},
      {"ResyncUndoDataCompleteRequest without status",
       [] { return new ResyncUndoDataCompleteRequest; }, "1001", false},
      {"ResyncUndoDataCompleteResponse without status",
       [] { return new ResyncUndoDataCompleteResponse; }, "", false},
      {"ResyncDataResponse without status", [] { return new ResyncDataResponse; }, "", false},
      {"ResyncDataEndResponse without status", [] { return new ResyncDataEndResponse; }, "", false},
      {"ResyncRollForwardContainerResponse without status",
       [] { return new ResyncRollForwardContainerResponse; }, "", false},
      {"GetReplicationInfoResponse without status", [] { return new GetReplicationInfoResponse; },
       "", false},
      {"ContainerResyncProgressInfoResponse with a record without status",
       [] { return new ContainerResyncProgressInfoResponse; }, "0800 1202 2801", false},
      {"ContainerResyncProgressInfoResponse with a complete record",
       [] { return new ContainerResyncProgressInfoResponse; }, "0800 1202 0801", true},
      {"ResyncProgressRecord whose status is not a listed value",
       [] { return new ResyncProgressRecord; }, "0805", false},
      {"ResyncEndResponse without status", [] { return new ResyncEndResponse; }, "", true},
      {"UpdateMirrorIdResponse without status", [] { return new UpdateMirrorIdResponse; }, "",
       true},
      {"VerifyResyncSrcContainerResponse without status",
       [] { return new VerifyResyncSrcContainerResponse; }, "", true},
      {"GetResyncStatusAndStartResyncResponse without status",
       [] { return new GetResyncStatusAndStartResyncResponse; }, "", true},
      {"ReplicationOpRequest without header", [] { return new ReplicationOpRequest; }, "7a00",
       false},
      {"ReplicationOpRequest with an empty header", [] { return new ReplicationOpRequest; }, "0a00",
       true},
      {"header whose opTimeOnPrimary lacks sec", [] { return new ReplicationOpRequest; },
       "0a04 22021003", false},
      {"bulk request with one element lacking its header",
       [] { return new BulkReplicationOpRequest; }, "0a02 0a00 0a00", false},
      {"bulk request whose elements have headers", [] { return new BulkReplicationOpRequest; },
       "0a02 0a00 0a02 0a00", true},
      {"CreateVNRequest without opType", [] { return new CreateVNRequest; }, "", false},
      {"CreateVNRequest whose only opType is not listed", [] { return new CreateVNRequest; },
       "0803", false},
      {"CommitVNRequest without version", [] { return new CommitVNRequest; }, "0801", false},
      {"CommitVNRequest with opType and version", [] { return new CommitVNRequest; }, "0802 1000",
       true},
      {"FSReplaceNodeResponse without status", [] { return new FSReplaceNodeResponse; }, "", false},
      {"CreateVNResponse without status", [] { return new CreateVNResponse; }, "", false},
      {"CommitVNResponse without status", [] { return new CommitVNResponse; }, "", false},
      {"FirstWriteResponse without status", [] { return new FirstWriteResponse; }, "", false},
      {"an empty FirstWriteRequest", [] { return new FirstWriteRequest; }, "", true},
      {"an empty ConsumeVNRequest", [] { return new ConsumeVNRequest; }, "", true},
      // Cluster metrics: one incomplete record anywhere makes the request incomplete.
      {"task attempt record without taskId, deep in a request",
       [] { return new cm::CombineMessageRequest; }, "0a09 1207 1a05 0a03 0a0161", false},
      {"task attempt record with empty id and taskId", [] { return new cm::CombineMessageRequest; },
       "0a0a 1208 1a06 0a04 0a003a00", true},
      {"TaskMetric.FinalMetric without type", [] { return new cm::TaskMetric::FinalMetric; },
       "0a00 1200", false},
      {"JobMetric.FinalMetric without id", [] { return new cm::JobMetric::FinalMetric; }, "",
       false},
      {"CpuMetrics without cpuName", [] { return new cm::NodeMetric::CpuMetrics; }, "1001", false},
      {"DiskMetrics without diskName", [] { return new cm::NodeMetric::DiskMetrics; }, "", false},
      {"a node with a network record without ifaceName", [] { return new cm::NodeMetric; },
       "ca0202 1001", false},
      {"OtherMetric without metricGroupName", [] { return new cm::OtherMetric; }, "0a00", false},
      {"an empty ExecuteCommandRequest", [] { return new cm::ExecuteCommandRequest; }, "", true},
      {"an empty CombinedMessageResponse", [] { return new cm::CombinedMessageResponse; }, "",
       true},
  };
  // The expected results record which replies may omit status. ResyncEndResponse may,
  // ResyncDataEndResponse may not, so tightening or loosening either one shows up here.
  testutil::ExpectCompleteness(cases);
}

// These are proto2 enums: a number the enum does not list is kept out of the field, so has_ stays
// false and the getter returns the default. Code that acts on the getter alone would treat a newer
// peer's value as the default.
TEST(ReplicationSchemaEnums, UnknownValueLeavesFieldAbsent) {
  DoResyncFromRequest d;
  // 38 04 is resyncType 4, one above the highest listed value, 3. The 1a 00 after it is an empty
  // srcServer, which shows that parsing went on past the unknown value.
  ASSERT_TRUE(CheckedParse(&d, FromHex("3804 1a00")));
  EXPECT_FALSE(d.has_resynctype());
  EXPECT_EQ(d.resynctype(), dumpFileResync);
  EXPECT_TRUE(d.has_srcserver());

  ReplicationOpResponse r;
  // The unlisted cause 7 comes first and status second, in reverse field order. Parsers accept any
  // order, and the required status is still found.
  ASSERT_TRUE(CheckedParse(&r, FromHex("f00107 1802")));
  EXPECT_FALSE(r.has_failurecause());
  EXPECT_EQ(r.status(), 2);

  VolumeDumpFileRecord v;
  // Record types run from 1 to 7, so 8 is the first unlisted one. It then reads as a volume dump
  // header, which is why a reader must check has_recordtype() before choosing how to handle the
  // record.
  ASSERT_TRUE(CheckedParse(&v, FromHex("0808")));
  EXPECT_FALSE(v.has_recordtype());
  EXPECT_EQ(v.recordtype(), TypeVolumeDumpHeader);

  cm::ExecuteCommandRequest e;
  // Command 4 is just above the listed 1 to 3. The args after it survive, so a message can carry
  // arguments while its command is absent.
  ASSERT_TRUE(CheckedParse(&e, FromHex("1004 1a0178")));
  EXPECT_FALSE(e.has_commandid());
  EXPECT_EQ(e.args(), "x");

  DoCreateRequest c;
  // 40 63 is field 8 with the value 99. The file type falls back to FTRegular although the sender
  // asked for something else; the name, 6e 6d, is read normally.
  ASSERT_TRUE(CheckedParse(&c, FromHex("4063 1202 6e6d")));
  EXPECT_FALSE(c.has_ftype());
  EXPECT_EQ(c.ftype(), FTRegular);
  EXPECT_EQ(c.name(), "nm");
}

TEST(ReplicationSchemaEnums, ProcedureNumbers) {
  // The order here does not matter, because the list is only searched. A new procedure number must
  // be added to it, or the loop below fails for that number.
  const std::vector<int> listed = {1,  2,  3,  4,  6,  7,  8,  9,  10, 11, 12, 13,
                                   14, 15, 51, 52, 21, 31, 32, 41, 42, 53, 54, 55};
  // The range reaches past both ends of the list, so gaps are tested as well as members: 0, 5, 16
  // to 20 and 56 to 60, for example, must be rejected.
  for (int v = -2; v <= 60; ++v) {
    const bool want = std::find(listed.begin(), listed.end(), v) != listed.end();
    EXPECT_EQ(ReplicationProg_IsValid(v), want) << v;
  }
  // The loop proves only that a number is in use, not which name owns it. Two swapped procedures
  // would pass it, so a few names are pinned to their numbers here.
  EXPECT_EQ(ResyncGetVersionInfo, 51);
  EXPECT_EQ(GetVolumeDumpHeader, 52);
  EXPECT_EQ(GetReplicationInfoProc, 21);
  EXPECT_EQ(FSReconnectToProc, 31);

  // Generated IsValid functions share the signature bool(int), so plain function pointers let one
  // loop cover all these enums.
  const std::vector<std::pair<bool (*)(int), std::vector<int>>> others = {
      {ResyncType_IsValid, {1, 2, 3}},
      {ResyncProgressStatus_IsValid, {0, 1, 2}},
      {OpType_IsValid, {1, 2}},
      {DumpRecordType_IsValid, {1, 2, 3, 4, 5, 6, 7}},
      {cm::MetricProcId_IsValid, {1, 2, 3}},
      {cm::CommandId_IsValid, {1, 2, 3}}};
  for (const auto& [fn, valid] : others) {
    // The highest number listed in these sets is 7, so -1 to 9 goes past both ends of each one. An
    // enum that grows beyond 9 needs a wider range.
    for (int v = -1; v <= 9; ++v)
      EXPECT_EQ(fn(v), std::find(valid.begin(), valid.end(), v) != valid.end()) << v;
  }
}

TEST(ReplicationSchemaNames, SameSimpleNamesAreDistinctTypes) {
  // The full name includes the package and any enclosing message, which keeps records with equal
  // short names apart wherever a type is looked up by name.
  EXPECT_EQ(SnapshotInfo().GetTypeName(), "velk.fs.SnapshotInfo");
  EXPECT_EQ(cm::TaskMetric::FinalMetric().GetTypeName(),
            "velk.fs.clustermetrics.TaskMetric.FinalMetric");
  EXPECT_EQ(cm::JobMetric::EventMetric().GetTypeName(),
            "velk.fs.clustermetrics.JobMetric.EventMetric");
  // eventMetric and finalMetric swap numbers between TaskMetric and JobMetric.
  cm::TaskMetric t;
  // Touching the submessage makes it present and empty, so the output is just its tag and a zero
  // length, and the tag exposes the field number.
  t.mutable_eventmetric();
  cm::JobMetric j;
  j.mutable_eventmetric();
  // 0a is field 1 and 12 is field 2, both length-delimited. Bytes of one type can therefore parse
  // as the other with event and final records exchanged, so the reader must know the type
  // beforehand.
  EXPECT_EQ(ToHex(t.SerializeAsString()), "0a 00");
  EXPECT_EQ(ToHex(j.SerializeAsString()), "12 00");
}

}  // namespace
}  // namespace velk::fs
