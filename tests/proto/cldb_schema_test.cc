// Edge cases of the CLDB schemas (cldb.proto, metrics.proto): defaults, required
// fields, enum values the parser does not know, and the wire form of the requests
// and replies the client exchanges with the CLDB. Wire bytes are checked against
// protoc two ways: `--encode` of the same message in text form must give our
// bytes, and `--decode_raw` of our bytes must show the field numbers and wire
// types of the schema (fixed64 as 0x..., varints in decimal).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "proto/cldb.pb.h"
#include "proto/metrics.pb.h"
#include "testutil/schema_checks.h"

namespace velk::fs::cldb {
namespace {

using testutil::Expect;
using testutil::FromHex;
using testutil::MustParse;
using testutil::Parse;
using testutil::RawWireCase;

// The one uid doubles as the only gid, and both are sent even when 0, since proto2 writes a field
// that was set. Creds(1000) takes six bytes, 08 e8 07 10 e8 07 (1000 is 7 * 128 + 104), and
// Creds(0) takes four, 08 00 10 00.
CredentialsMsg Creds(uint32_t uid) {
  CredentialsMsg c;
  c.set_uid(uid);
  c.add_gids(uid);
  return c;
}

// Returned by value, so a caller copies or moves it into its own sub-message; ip points into s and
// must not outlive it. The text form shows the host in decimal: 0x0A000001 is 167772161.
velk::fs::Server MakeServer(uint64_t id, int32_t host) {
  velk::fs::Server s;
  s.set_serverid(id);
  velk::fs::IPAddress* ip = s.add_ips();
  ip->set_host(host);
  ip->set_port(5660);
  return s;
}

TEST(CldbSchema, EdgeCases) {
  // The lambdas only describe the checks; nothing is parsed while the table is built. In the hex,
  // a tag is the field number times 8 plus the wire type: 08 is field 1 as a varint, 12 is field 2
  // with a length.
  const std::vector<testutil::Check> checks = {
      // Defaults the CLDB relies on when the client leaves a field out.
      {"ContainerLookupRequest.maxContainers reads 100 when absent",
       [] {
         // Both halves are needed: the value alone could not tell a declared default of 100 from a
         // 100 that was sent.
         auto r = MustParse<ContainerLookupRequest>("");
         return !r.has_maxcontainers() && r.maxcontainers() == 100;
       }},
      {"ContainerOnFileServerFailRequest.version2 reads true when absent",
       [] { return MustParse<ContainerOnFileServerFailRequest>("").version2(); }},
      {"VolumeProperties.rootDirPerms reads 0755",
       [] { return MustParse<VolumeProperties>("").rootdirperms() == 0755; }},
      {"an empty ReplicationPolicy reads 3 replicas, 2 guaranteed, sync, CASCADE",
       [] {
         auto p = MustParse<ReplicationPolicy>("");
         return p.numreplicas() == 3 && p.guaranteedminreplicas() == 2 && p.syncreplicas() &&
                p.datacontainerrepltype() == velk::fs::CASCADE;
       }},
      {"SnapshotInfo.snapshotInProgress reads true unless false is sent",
       [] {
         // 60 00 is field 12 with value 0. A sender that means false has to write it, because
         // leaving the field out reads as true.
         return MustParse<SnapshotInfo>("").snapshotinprogress() &&
                !MustParse<SnapshotInfo>(FromHex("60 00")).snapshotinprogress();
       }},
      {"MirrorInfo enums read their first declared values",
       [] {
         // Without a declared default, a proto2 enum falls back to the value listed first,
         // whatever its number. Reordering the values in the schema would change what an absent
         // field means.
         auto m = MustParse<MirrorInfo>("");
         return m.mirrorstatus() == MirrorInfo::STATE_MIRROR_STARTED &&
                m.mirrortype() == MIRROR_TYPE_DUMP_FILE;
       }},
      {"an enum declared from 0 reads 0 (ContainerChooseCopyResponse.choice)",
       [] {
         return MustParse<ContainerChooseCopyResponse>("").choice() ==
                ContainerChooseCopyResponse::SELECT_INCUMBENT;
       }},
      {"ChangeLogLevelRequest.className reads \"root\"",
       [] { return MustParse<ChangeLogLevelRequest>("").classname() == "root"; }},
      {"an absent status of a CLDB reply reads 0",
       [] {
         // status() alone cannot tell a reply that reports 0 from one that says nothing; only
         // has_status() can.
         auto r = MustParse<ContainerLookupResponse>("");
         return !r.has_status() && r.status() == 0;
       }},

      // Required fields, also inside sub-messages and across files.
      {"a report reply without its required status fails",
       [] {
         // Required means present, not nonzero: 08 00 carries status 0 and is enough.
         return !Parse<FileServerContainerReportResponse>("") &&
                Parse<FileServerContainerReportResponse>(FromHex("08 00")).has_value();
       }},
      {"a volume properties reply whose ACL entry lacks its principal fails",
       [] { return !Parse<VolumePropertiesLookupResponse>(FromHex("12 06 0a 04 0a 02 10 01")); }},
      {"a list request whose limiter lacks limit fails",
       [] {
         // 22 02 08 00 holds a limiter of two bytes with field 1 alone. Adding 10 0a gives it
         // limit 10 in field 2, and its length byte grows from 02 to 04.
         return !Parse<AeLookupRequest>(FromHex("22 02 08 00")) &&
                Parse<AeLookupRequest>(FromHex("22 04 08 00 10 0a")).has_value();
       }},
      {"FileServerCommand needs work; a work value it does not know leaves it unset and fails",
       [] {
         // An unknown enum value is set aside with the unknown fields, so for the required check
         // work is missing. A command with a work value this schema lacks is therefore refused
         // whole, not merely stripped of the field.
         return !Parse<FileServerCommand>("") && Parse<FileServerCommand>(FromHex("08 01")) &&
                !Parse<FileServerCommand>(FromHex("08 14"));  // 20 lies in the gap of the enum
       }},
      {"a day of metrics needs its date, and every snapshot its time and cluster id",
       [] {
         // In the failing bytes the day has its date (08 01), but its snapshot (12 02 08 01) has
         // only a time. The passing form adds 4a 01 63, the one-letter cluster id "c" in field 9,
         // so the snapshot grows from two bytes to five.
         return !Parse<DayMetrics>("") && !Parse<DayMetrics>(FromHex("08 01 12 02 08 01")) &&
                Parse<DayMetrics>(FromHex("08 01 12 05 08 01 4a 01 63")).has_value();
       }},

      // Enum values the parser does not know leave the field absent.
      {"GetServerTicketRequest.keyType 7 is dropped and reads CldbKey",
       [] {
         // Unlike work above, keyType is optional, so the parse succeeds. Code that reads
         // keytype() without has_keytype() takes the unknown 7 for CldbKey.
         auto r = Parse<GetServerTicketRequest>(FromHex("10 07"));
         return r && !r->has_keytype() && r->keytype() == velk::fs::CldbKey;
       }},
      {"MirrorInfo.mirrorType 3 is dropped, 2 is kept",
       [] {
         // Field 16 is the first whose tag needs two bytes: 16 * 8 is 128, written 80 01.
         return !MustParse<MirrorInfo>(FromHex("80 01 03")).has_mirrortype() &&
                MustParse<MirrorInfo>(FromHex("80 01 02")).mirrortype() == MIRROR_TYPE_LIVE;
       }},
      {"ContainerInfo.type 3 is dropped, INVALID (99) is kept",
       [] {
         return !MustParse<ContainerInfo>(FromHex("68 03")).has_type() &&
                MustParse<ContainerInfo>(FromHex("68 63")).type() == velk::fs::INVALID;
       }},
      {"an unknown value in a repeated enum drops that element alone",
       [] {
         // The values sent are 1, 4 and 2. With 4 dropped the rest close up, so the daily entry
         // sent third is read at index 1; positions on the wire do not survive an unknown value.
         auto p = MustParse<SnapshotPolicy>(FromHex("08 01 08 04 08 02"));
         return p.createpolicy_size() == 2 &&
                p.createpolicy(0) == SnapshotPolicy::SnapshotCreateHourly &&
                p.createpolicy(1) == SnapshotPolicy::SnapshotCreateDaily;
       }},

      // Repeated scalars: unpacked unless declared packed; readers take both forms.
      {"ContainerLookupRequest.containerId accepts a packed block",
       [] {
         // 0a 02 07 09 is one block of two ids. Writing it back gives one tag per id, so the bytes
         // differ from the input though the message is equal.
         auto r = MustParse<ContainerLookupRequest>(FromHex("0a 02 07 09"));
         return r.containerid_size() == 2 && r.containerid(1) == 9 &&
                r.SerializeAsString() == FromHex("08 07 08 09");
       }},
      {"DbNodeStats.durations accepts one tag per value and writes a packed block",
       [] {
         // The mirror image of the case above: this field is declared packed, so two tagged values
         // come back as one block.
         auto s = MustParse<DbNodeStats>(FromHex("08 01 08 02"));
         return s.durations_size() == 2 && s.SerializeAsString() == FromHex("0a 02 01 02");
       }},
      {"isCLDBMasterRequest is empty on the wire and parses past a field it lacks",
       [] {
         return isCLDBMasterRequest().ByteSizeLong() == 0 &&
                Parse<isCLDBMasterRequest>(FromHex("08 01")).has_value();
       }},
  };

  // Cache fill: one id and the caller's credentials; maxContainers never sent.
  ContainerLookupRequest one;
  // 2049 is 16 * 128 + 1, hence the varint 81 10 in the expected bytes.
  one.add_containerid(2049);
  *one.mutable_creds() = Creds(1000);
  // Batch form: one tag per id, a negative id as a ten-byte varint.
  ContainerLookupRequest batch;
  batch.add_containerid(7);
  // A negative value is sign-extended to 64 bits before it is written: nine ff bytes, then 01. The
  // raw decoder knows no signs and prints 18446744073709551615.
  batch.add_containerid(-1);

  ContainerLookupResponse found;
  found.set_status(0);
  // The message owns the entry behind ci. Server 42 is both mServer and the first of the aServers,
  // and is written out twice, in fields 15 and 16.
  ContainerInfo* ci = found.add_containers();
  ci->set_containerid(2049);
  ci->set_volumeid(1);
  ci->set_latestepoch(3);
  *ci->mutable_mserver() = MakeServer(42, 0x0A000001);
  *ci->add_aservers() = MakeServer(42, 0x0A000001);
  *ci->add_aservers() = MakeServer(43, 0x0A000002);

  ContainerOnFileServerFailRequest fail;
  fail.set_containerid(2049);
  // The first mutable_fileserver() call creates the sub-message and the next returns the same one,
  // so host and port end up together.
  fail.mutable_fileserver()->set_host(0x0A000002);
  fail.mutable_fileserver()->set_port(5660);
  *fail.mutable_creds() = Creds(0);
  // Field 31 has the two-byte tag f8 01. version2 is left unset, so it does not appear in the
  // bytes and a reader takes its default, true.
  fail.set_skiphbcheck(true);

  GetServerKeyResponse key;
  key.set_status(0);
  key.mutable_serverkey()->set_key("0123456789abcdef0123456789abcdef");
  // The ids are out of order, and a repeated field keeps the order of the add calls; sorting them
  // anywhere would break the expected text.
  for (uint32_t id : {1003u, 1001u, 1002u}) {
    BlacklistedAeMsg* b = key.add_blacklistedaes();
    b->set_id(id);
    // Adding the id ties each time to its own entry: 1003 gives 1766620801003. A swapped pair
    // would show up in the decoded text.
    b->set_blacklisttime(1766620800000ULL + id);
  }

  ClusterInfoResponse info;
  info.set_status(0);
  info.set_clustercapacitysizemb(1048576);
  // 0.5 has an exact double form, 0x3fe0000000000000, so the comparison needs no tolerance. On the
  // wire it follows the tag 99 01 (field 19, fixed64) with its low byte first.
  info.set_clustercpuused(0.5);

  // A row gives the schema file, the message type, our bytes, the text form and the raw decoding,
  // and in some rows the bytes worked out by hand. The container lookup reply and the server key
  // reply leave those out.
  const std::vector<RawWireCase> wires = {
      {"cldb.proto", "velk.fs.cldb.ContainerLookupRequest", one.SerializeAsString(),
       "containerId: 2049 creds { uid: 1000 gids: 1000 }",
       "1: 2049\n3 {\n  1: 1000\n  2: 1000\n}\n", FromHex("08 81 10 1a 06 08 e8 07 10 e8 07")},
      {"cldb.proto", "velk.fs.cldb.ContainerLookupRequest", batch.SerializeAsString(),
       "containerId: 7 containerId: -1", "1: 7\n1: 18446744073709551615\n",
       FromHex("08 07 08 ff ff ff ff ff ff ff ff ff 01")},
      {"cldb.proto", "velk.fs.cldb.ContainerLookupResponse", found.SerializeAsString(),
       "status: 0 containers { containerId: 2049 volumeId: 1 latestEpoch: 3 "
       "mServer { serverId: 42 ips { host: 167772161 port: 5660 } } "
       "aServers { serverId: 42 ips { host: 167772161 port: 5660 } } "
       "aServers { serverId: 43 ips { host: 167772162 port: 5660 } } }",
       "1: 0\n2 {\n  1: 2049\n  2: 1\n  8: 3\n"
       "  15 {\n    1: 42\n    6 {\n      1: 167772161\n      2: 5660\n    }\n  }\n"
       "  16 {\n    1: 42\n    6 {\n      1: 167772161\n      2: 5660\n    }\n  }\n"
       "  16 {\n    1: 43\n    6 {\n      1: 167772162\n      2: 5660\n    }\n  }\n}\n"},
      {"cldb.proto", "velk.fs.cldb.ContainerOnFileServerFailRequest", fail.SerializeAsString(),
       "containerId: 2049 fileServer { host: 167772162 port: 5660 } creds { uid: 0 gids: 0 } "
       "skipHBCheck: true",
       "1: 2049\n2 {\n  1: 167772162\n  2: 5660\n}\n4 {\n  1: 0\n  2: 0\n}\n31: 1\n",
       FromHex("08 81 10 12 08 08 82 80 80 50 10 9c 2c 22 04 08 00 10 00 f8 01 01")},
      {"cldb.proto", "velk.fs.cldb.GetServerKeyResponse", key.SerializeAsString(),
       "status: 0 serverKey { key: \"0123456789abcdef0123456789abcdef\" } "
       "blacklistedaes { id: 1003 blacklistTime: 1766620801003 } "
       "blacklistedaes { id: 1001 blacklistTime: 1766620801001 } "
       "blacklistedaes { id: 1002 blacklistTime: 1766620801002 }",
       "1: 0\n2 {\n  1: \"0123456789abcdef0123456789abcdef\"\n}\n"
       "4 {\n  1: 1003\n  2: 1766620801003\n}\n4 {\n  1: 1001\n  2: 1766620801001\n}\n"
       "4 {\n  1: 1002\n  2: 1766620801002\n}\n"},
      {"cldb.proto", "velk.fs.cldb.ClusterInfoResponse", info.SerializeAsString(),
       "status: 0 clusterCapacitySizeMB: 1048576 clusterCpuUsed: 0.5",
       "1: 0\n2: 1048576\n19: 0x3fe0000000000000\n",
       FromHex("08 00 10 80 80 40 99 01 00 00 00 00 00 00 e0 3f")},
  };
  Expect(checks, wires);

  // What the client reads back from a reply the CLDB encoded: the blacklist in order.
  bool ok = false;
  // This goes the other way: protoc writes the bytes and our parser reads them. The ids 7, 5, 6
  // are in neither rising nor falling order, so a sorted list would be noticed.
  auto back = Parse<GetServerKeyResponse>(
      testutil::ProtocEncode("velk.fs.cldb.GetServerKeyResponse", "cldb.proto",
                             "blacklistedaes { id: 7 blacklistTime: 1 } "
                             "blacklistedaes { id: 5 blacklistTime: 2 } "
                             "blacklistedaes { id: 6 blacklistTime: 3 }",
                             &ok));
  // Must be an ASSERT: the lines below dereference back, which is undefined when the parse gave
  // nothing.
  ASSERT_TRUE(ok && back);
  ASSERT_EQ(back->blacklistedaes_size(), 3);
  EXPECT_EQ(back->blacklistedaes(0).id(), 7u);
  EXPECT_EQ(back->blacklistedaes(1).id(), 5u);
  // Time 3 was sent with id 6, the last entry, so this checks the order through the second field
  // as well.
  EXPECT_EQ(back->blacklistedaes(2).blacklisttime(), 3u);
  EXPECT_FALSE(back->has_status());
}

}  // namespace
}  // namespace velk::fs::cldb
