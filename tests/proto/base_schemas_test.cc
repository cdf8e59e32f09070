// Edge cases of the base schemas (security, RPC header, RPC admin, common, list
// filters, orphan records, trace program), and wire bytes checked two ways
// against protoc: `--encode` of the same message in text form must give our
// bytes, and `--decode_raw` of our bytes must show the field numbers and wire
// types that the field tables give (fixed32 as 0x..., varints in decimal).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/cli.pb.h"
#include "proto/common.pb.h"
#include "proto/gtrace.pb.h"
#include "proto/orphan.pb.h"
#include "proto/rpcadminserver.pb.h"
#include "proto/rpcheader.pb.h"
#include "proto/security.pb.h"
#include "testutil/schema_checks.h"

namespace velk::fs {
namespace {

using testutil::Expect;
using testutil::FromHex;
using testutil::MustParse;
using testutil::Parse;

Key MakeKey(const std::string& k) {
  Key key;
  key.set_key(k);
  return key;
}

TEST(SecuritySchema, EdgeCases) {
  Ticket t;
  t.mutable_usercreds()->set_uid(1000);
  t.mutable_usercreds()->add_gids(1000);
  t.mutable_usercreds()->add_gids(20);
  // An explicit false still counts as set and is sent, which is why the raw dump has "3: 0".
  t.mutable_usercreds()->set_isroot(false);
  t.mutable_usercreds()->set_username("alice");
  *t.mutable_userkey() = MakeKey("0123456789abcdef0123456789abcdef");
  t.set_expirytime(1767225600);
  t.set_creationtimesec(1766620800);
  t.set_maxrenewaldurationsec(2592000);
  t.set_isexternal(true);
  AuthenticationResp r;
  r.set_status(0);
  // With all 64 bits set this is the largest varint value, 18446744073709551615.
  r.set_challengeresponse(~0ULL);
  *r.mutable_sessionkey() = MakeKey("s");
  // A negative value is sign-extended to 64 bits before it is written as a varint, so -1 shows in
  // the raw dump as 18446744073709551615, the same digits as challengeResponse.
  r.set_encodingtype(-1);

  // The first list holds named predicates that must return true. The second holds wire cases:
  // schema file, message type, our bytes, the text form for protoc to encode, and the raw dump
  // expected from those bytes. The other tests in this file have the same two parts.
  Expect(
      {
          {"absent keyType reads CldbKey",
           [] { return MustParse<TicketDescriptor>("").keytype() == CldbKey; }},
          {"ServerKeyTypeMax (4) is a valid key type",
           [] {
             // A tag byte is the field number shifted left by 3 plus the wire type, so 08 is field
             // 1 as a varint and 04 is its value.
             return MustParse<TicketDescriptor>(FromHex("08 04")).keytype() == ServerKeyTypeMax;
           }},
          {"key type 5 is dropped and reads CldbKey",
           [] {
             // Parsing succeeds, but a number the enum does not declare leaves the field unset,
             // and the getter then falls back to the default.
             auto d = Parse<TicketDescriptor>(FromHex("08 05"));
             return d && !d->has_keytype() && d->keytype() == CldbKey;
           }},
          {"a dropped enum value is kept as an unknown field and sent on",
           [] {
             // The unrecognised 5 survives a parse and a serialize, so a program that only relays
             // the message does not lose a value added by a newer peer.
             return MustParse<TicketDescriptor>(FromHex("08 05")).SerializeAsString() ==
                    FromHex("08 05");
           }},
          {"AclEntry without principal fails", [] { return !Parse<AclEntry>(FromHex("10 01")); }},
          {"a list holding such an entry fails too",
           [] { return !Parse<AccessControlList>(FromHex("0a 02 10 01")); }},
          {"an empty principal is enough",
           [] { return Parse<AccessControlList>(FromHex("0a 02 0a 00")).has_value(); }},
          {"packed gids are accepted and sent unpacked",
           [] {
             // 12 is field 2 with a length, here two bytes holding 5 and 6. The output repeats tag
             // 10, field 2 as a plain varint, once per value, so the parsed list is the same but
             // the bytes differ.
             auto c = Parse<CredentialsMsg>(FromHex("12 02 05 06"));
             return c && c->gids_size() == 2 && c->gids(1) == 6 &&
                    c->SerializeAsString() == FromHex("10 05 10 06");
           }},
      },
      {
          {"security.proto", "velk.fs.Ticket", t.SerializeAsString(),
           "userCreds { uid: 1000 gids: 1000 gids: 20 isRoot: false userName: \"alice\" } "
           "userKey { key: \"0123456789abcdef0123456789abcdef\" } expiryTime: 1767225600 "
           "creationTimeSec: 1766620800 maxRenewalDurationSec: 2592000 isExternal: true",
           "1 {\n  1: 1000\n  2: 1000\n  2: 20\n  3: 0\n  4: \"alice\"\n}\n"
           "2 {\n  1: \"0123456789abcdef0123456789abcdef\"\n}\n"
           "3: 1767225600\n4: 1766620800\n5: 2592000\n6: 1\n"},
          {"security.proto", "velk.fs.AuthenticationResp", r.SerializeAsString(),
           "status: 0 challengeResponse: 18446744073709551615 sessionKey { key: \"s\" } "
           "encodingType: -1",
           "1: 0\n2: 18446744073709551615\n3 {\n  1: \"s\"\n}\n4: 18446744073709551615\n"},
      });
}

// Sets just enough for a header to parse. The cases below clear one field at a time from a fresh
// copy, so a failure can be put down to that field alone.
RpcHeader MinimalHeader() {
  RpcHeader h;
  h.set_version(1);
  h.set_epoch(1);
  // The shift binds tighter than the |, so 28 fills the upper 16 bits and 1 the lower ones, giving
  // 0x001c0001.
  h.set_program_proc(28 << 16 | 1);
  h.set_sequence(1);
  h.set_callid(1);
  h.set_request(true);
  return h;
}

TEST(RpcHeaderSchema, EdgeCases) {
  RpcHeader reply = MinimalHeader();
  // Four different bytes make a swapped byte order visible. The field is a fixed32, so the raw
  // dump prints it in hex while the text form has 305419896.
  reply.set_epoch(0x12345678);
  // 28 * 65536 + 5 is 1835013 in the text form and 0x001c0005 in the raw dump.
  reply.set_program_proc(28 << 16 | 5);
  reply.set_sequence(7);
  reply.set_callid(42);
  reply.set_request(true);
  reply.set_port(5660);
  reply.add_ipaddr(0x0A010203);  // 10.1.2.3
  // The top bit is set, yet the value prints as 3232238081, so this field is unsigned. The signed
  // address fields in the RpcAdminSchema and CommonSchema tests print the same address
  // differently.
  reply.add_ipaddr(0xC0A80A01);  // 192.168.10.1
  reply.set_donottimeout(true);
  reply.set_connid(9);
  *reply.mutable_nextsessionkey() = MakeKey("n");
  reply.set_keynum(3);

  Expect(
      {
          {"a complete header parses",
           [] { return Parse<RpcHeader>(MinimalHeader().SerializeAsString()).has_value(); }},
          {"version is required although it defaults to 1",
           [] {
             RpcHeader h = MinimalHeader();
             h.clear_version();
             // The getter returns the default of 1 even when the field is absent, but the parser
             // checks presence and not the value. The bytes come from SerializePartialAsString
             // because SerializeAsString expects all required fields to be set.
             return h.version() == 1 && !Parse<RpcHeader>(h.SerializePartialAsString());
           }},
          {"a header without request fails",
           [] {
             RpcHeader h = MinimalHeader();
             h.clear_request();
             return !Parse<RpcHeader>(h.SerializePartialAsString());
           }},
      },
      {
          {"rpcheader.proto", "velk.fs.RpcHeader", reply.SerializeAsString(),
           "version: 1 epoch: 305419896 program_proc: 1835013 sequence: 7 callid: 42 "
           "request: true port: 5660 ipaddr: 167838211 ipaddr: 3232238081 doNotTimeout: true "
           "connid: 9 nextSessionKey { key: \"n\" } keyNum: 3",
           "1: 1\n2: 0x12345678\n3: 0x001c0005\n4: 7\n5: 42\n6: 1\n7: 5660\n"
           "10: 167838211\n10: 3232238081\n11: 1\n12: 9\n14 {\n  1: \"n\"\n}\n15: 3\n"},
      });
}

TEST(RpcAdminSchema, EdgeCases) {
  QueryBindingsResponse q;
  q.set_status(0);
  RpcConnectionInfo* c = q.add_connections();
  // This is 2 to the power 47, which does not fit in 32 bits. The field is a fixed64, so the raw
  // dump shows all 16 hex digits.
  c->set_binding(0x800000000000ULL);
  // As an int32 the address 0xC0A80A01 is -1062729215. The varint carries it sign-extended to 64
  // bits, hence 18446744072646822401 in the raw dump.
  c->set_ip(static_cast<int32_t>(0xC0A80A01));
  c->set_port(5660);
  c->set_sock(12);
  c->set_state(2);
  c->set_wkconnection(true);
  c->set_anon(false);
  c->set_onc(false);
  c->set_writenotifyenabled(true);
  c->set_readnotifydisabled(true);
  q.set_start(1000);
  q.set_hasmore(true);
  RpcTraceRequest level;
  level.set_level(-1);

  Expect(
      {
          {"RemoveBindingRequest without host fails",
           [] { return !Parse<RemoveBindingRequest>(""); }},
          {"RemoveBindingRequest with host parses",
           [] { return MustParse<RemoveBindingRequest>(FromHex("08 01")).host() == 1; }},
          {"an absent trace level reads 0",
           [] {
             // Empty input is a valid message here because nothing in it is required; has_level()
             // is what tells an absent level from a level of 0.
             auto r = Parse<RpcTraceRequest>("");
             return r && !r->has_level() && r->level() == 0;
           }},
      },
      {
          {"rpcadminserver.proto", "velk.fs.QueryBindingsResponse", q.SerializeAsString(),
           "status: 0 connections { binding: 140737488355328 ip: -1062729215 port: 5660 sock: 12 "
           "state: 2 wkconnection: true anon: false onc: false writeNotifyEnabled: true "
           "readNotifyDisabled: true } start: 1000 hasMore: true",
           "1: 0\n2 {\n  1: 0x0000800000000000\n  2: 18446744072646822401\n  3: 5660\n  4: 12\n"
           "  5: 2\n  6: 1\n  7: 0\n  8: 0\n  9: 1\n  10: 1\n}\n3: 1000\n4: 1\n"},
          {"rpcadminserver.proto", "velk.fs.RpcTraceRequest", level.SerializeAsString(),
           "level: -1", "1: 18446744073709551615\n"},
      });
}

TEST(CommonSchema, EdgeCases) {
  AttrMsg a;
  a.set_type(FTDirectory);
  // The literal is octal, so the text form and the raw dump show 493.
  a.set_mode(0755);
  a.set_nlink(2);
  a.set_uid(1000);
  a.set_gid(1000);
  a.set_size(4096);
  a.mutable_atime()->set_sec(1234);
  a.mutable_atime()->set_husec(5670);
  a.mutable_parent()->set_cid(2049);
  a.mutable_parent()->set_cinum(16);
  a.mutable_parent()->set_uniq(2);
  a.set_numreplicas(3);
  // The bytes follow field numbers, not the order of these setters: subtype is field 27 and
  // appears as "27: 1", after field 23.
  a.set_subtype(FSTKvTable);
  a.set_compressortype(FCT_LZ4);
  a.set_deleteflags(DeleteTypeRecursive);
  a.set_wiresecurityenabled(true);
  Server s;
  s.set_serverid(1234567890123ULL);
  s.set_state(Server::RESYNC);
  IPAddress* ip = s.add_ips();
  // The host is a signed field, so this address has the text form -1062729215 and is sign-extended
  // on the wire.
  ip->set_host(static_cast<int32_t>(0xC0A80A01));
  ip->set_port(5660);
  ip->set_hostname("fs1");
  ip->set_state(IPAddress::BECOME_MASTER);
  ip->set_virtualip(1);
  s.set_topology("/rack1/fs1");
  SetattrMsg set;
  set.set_mode(0644);
  // The default is true, so false has to be sent explicitly to have an effect. Together with the
  // zero size64 on the next line it makes the raw dump hold "9: 0" and "19: 0"; a setter that
  // dropped zero values would fail here.
  set.set_setserverctime(false);
  set.set_size64(0);
  set.mutable_ctime()->set_sec(1);
  set.mutable_ctime()->set_husec(2);
  // FCT_OFF is 31, the number that both expected strings give.
  set.set_compressortype(FCT_OFF);
  set.mutable_parent()->set_cid(1);
  AlarmMsg alarm;
  alarm.set_alarmtype(AE_ALARM);
  alarm.set_alarmid(CLUSTER_ALARM_CLDB_HEAPSIZE);
  alarm.set_alarmstate(true);
  alarm.mutable_alarmconfigmsg()->set_email("a@b");
  alarm.mutable_alarmconfigmsg()->set_threshold(5);

  Expect(
      {
          {"cluster constants are the defaults of an empty message",
           [] {
             // A default is never written to the wire, so a changed constant would leave the
             // encoded bytes alone. Comparing the getters of an empty message is what catches it.
             VelkClusterDefaults d;
             return d.ByteSizeLong() == 0 && d.clusterrootname() == "velk.cluster.root" &&
                    d.clusterrootpath() == "/" && d.clustername() == "velk.default.cluster" &&
                    d.rwcontainermin() == 2048 && d.rwcontainermax() == 256000000 &&
                    d.snapcontainermin() == 256000048 &&
                    d.snapcontainermax() == int64_t{2147483600} &&
                    d.mirrortimeskewtolerancesec() == 3600 && d.maxvolumereplication() == 6;
           }},
          {"a parsed name does not change the next default instance",
           [] {
             // The input sets field 1 to the one-character string "x". The second check makes sure
             // that parsing wrote to the message's own string and not to the default shared by new
             // instances.
             auto d = Parse<VelkClusterDefaults>(FromHex("0a 01 78"));
             return d->clusterrootname() == "x" &&
                    VelkClusterDefaults().clusterrootname() == "velk.cluster.root";
           }},
          {"shared limits",
           [] {
             VelkSharedConfigInfo i;
             return i.filenamemaxlen() == 256 && i.pathnamemaxlen() == 4096 &&
                    i.volumenamemaxlen() == 128 && i.maxkvstoreopsintransaction() == 32;
           }},
          {"feature lists",
           [] {
             // The two long version 2 lists are compared by character count only, so a change that
             // keeps the length passes. The version 3 list is compared in full.
             return Version2Features().fileserverfeatures().size() == 175 &&
                    Version2Features().cldbfeatures().size() == 132 &&
                    Version3Features().fileserverfeatures() ==
                        "qox.feature.tables,qox.feature.bulkwrite" &&
                    Version3Features().cldbfeatures().empty();
           }},
          {"the writable link type prints as \"writeable\"",
           [] { return VolLinkAttributeTypeNames().writablename() == "writeable"; }},
          {"a fresh Server sends nothing and reads VALID and syncReplica",
           [] {
             // These are fresh local messages. The lambda captures nothing, so this s is not the
             // filled Server built above.
             Server s;
             IPAddress a;
             return s.ByteSizeLong() == 0 && s.state() == Server::VALID && s.syncreplica() &&
                    a.state() == IPAddress::VALID && a.syncreplica();
           }},
          {"replica states 0 and 6 are dropped and read VALID",
           [] {
             // Tag 20 is field 4 of Server and 38 is field 7 of IPAddress, both varints. Zero is
             // not a declared state, so even a sender that writes 0 explicitly leaves the field
             // unset.
             auto s0 = Parse<Server>(FromHex("20 00"));
             auto s6 = Parse<Server>(FromHex("20 06"));
             auto a6 = Parse<IPAddress>(FromHex("38 06"));
             return !s0->has_state() && !s6->has_state() && s6->state() == Server::VALID &&
                    !a6->has_state() && a6->state() == IPAddress::VALID;
           }},
          {"SetattrMsg asks for the server's ctime and compression by default",
           [] { return SetattrMsg().setserverctime() && SetattrMsg().cancompress(); }},
          {"FileSubType aliases share their values",
           [] {
             // Since the aliases are one number on the wire, a receiver cannot tell which name the
             // sender used. The numbers 8, 14 and 16 next to the valid 7 and 15 show that the
             // declared values have gaps.
             return FSTKvTable == FSTRegBucket && FSTDevPipe == FSTRegBucket && FSTKvKeyMap == 7 &&
                    FileSubType_IsValid(7) && FileSubType_IsValid(15) && !FileSubType_IsValid(8) &&
                    !FileSubType_IsValid(14) && !FileSubType_IsValid(16);
           }},
          {"subtype 8 is dropped and reads FSTInval",
           [] {
             // The tag takes two bytes because the field number is above 15: d8 01 decodes to 0x58
             // + 128 = 216, which is 27 shifted left by 3 with wire type 0. The value is 08.
             auto a = Parse<AttrMsg>(FromHex("d8 01 08"));
             return !a->has_subtype() && a->subtype() == FSTInval;
           }},
          {"an absent file type reads FTRegular, the first declared",
           [] { return AttrMsg().type() == FTRegular; }},
          {"field 1 of AttrMsg is skipped",
           [] { return MustParse<AttrMsg>(FromHex("08 05 18 01")).mode() == 1; }},
          {"an atime without husec fails the AttrMsg",
           [] {
             // 6a is field 13 with a length. The first input holds only sec, the second adds 10 02
             // for husec and its length grows from 2 to 4. A required field missing in a nested
             // message fails the outer parse too.
             return !Parse<AttrMsg>(FromHex("6a 02 08 01")) &&
                    Parse<AttrMsg>(FromHex("6a 04 08 01 10 02"));
           }},
          {"a Server whose storage pool has half a cluster uuid fails",
           [] {
             // The same rule two levels down: field 8 holds field 2, which needs both of its
             // numbers. Adding 10 02 raises the inner length from 2 to 4 and the outer from 4 to
             // 6.
             return !Parse<Server>(FromHex("42 04 12 02 08 01")) &&
                    Parse<Server>(FromHex("42 06 12 04 08 01 10 02"));
           }},
          {"container replication types",
           [] { return ContainerReplType_IsValid(99) && !ContainerReplType_IsValid(3); }},
          {"program numbers",
           [] {
             // These numbers must stay accepted; 28 is the one that the RPC headers above carry in
             // their upper half.
             for (int v : {28, 30, 31, 32, 33, 34, 35, 36, 667, 777, 2345, 2346, 3001, 4001})
               if (!VelkProgramId_IsValid(v)) return false;
             // 29 lies between two valid numbers, so a check of the range alone would let it
             // through.
             return !VelkProgramId_IsValid(29);
           }},
          {"an absent alarm id reads the first declared, 1",
           [] { return AlarmMsg().alarmid() == CLUSTER_ALARM_BLACKLIST_TTS; }},
          {"alarm ids 10, 21, 59 are dropped",
           [] {
             // In hex the ids 10, 21 and 59 are 0a, 15 and 3b. The last input is 60, showing that
             // the numbering goes on after the gap at 59.
             return !MustParse<AlarmMsg>(FromHex("10 0a")).has_alarmid() &&
                    !MustParse<AlarmMsg>(FromHex("10 15")).has_alarmid() &&
                    !MustParse<AlarmMsg>(FromHex("10 3b")).has_alarmid() &&
                    MustParse<AlarmMsg>(FromHex("10 3c")).alarmid() ==
                        AE_ALARM_AEADVISORY_QUOTA_EXCEEDED;
           }},
          {"field 2 of StackInfo is skipped",
           [] { return MustParse<StackInfo>(FromHex("10 05 18 07")).lineno() == 7; }},
          {"packed container ids are accepted",
           [] { return MustParse<CidList>(FromHex("0a 02 03 04")).cids(1) == 4; }},
      },
      {
          {"common.proto", "velk.fs.AttrMsg", a.SerializeAsString(),
           "type: FTDirectory mode: 493 nlink: 2 uid: 1000 gid: 1000 size: 4096 "
           "atime { sec: 1234 husec: 5670 } parent { cid: 2049 cinum: 16 uniq: 2 } "
           "numreplicas: 3 subtype: FSTKvTable compressorType: 2 deleteFlags: DeleteTypeRecursive "
           "wireSecurityEnabled: true",
           "2: 2\n3: 493\n4: 2\n5: 1000\n6: 1000\n7: 4096\n13 {\n  1: 1234\n  2: 5670\n}\n"
           "18 {\n  1: 2049\n  2: 16\n  3: 2\n}\n19: 3\n23: 2\n27: 1\n31: 2\n32: 1\n"},
          {"common.proto", "velk.fs.Server", s.SerializeAsString(),
           "serverId: 1234567890123 state: RESYNC ips { host: -1062729215 port: 5660 "
           "hostname: \"fs1\" state: BECOME_MASTER virtualIP: 1 } topology: \"/rack1/fs1\"",
           "1: 1234567890123\n4: 2\n6 {\n  1: 18446744072646822401\n  2: 5660\n  6: \"fs1\"\n"
           "  7: 1\n  9: 1\n}\n11: \"/rack1/fs1\"\n"},
          {"common.proto", "velk.fs.SetattrMsg", set.SerializeAsString(),
           "mode: 420 setServerCtime: false size64: 0 ctime { sec: 1 husec: 2 } "
           "compressorType: 31 parent { cid: 1 }",
           "1: 420\n9: 0\n10 {\n  1: 1\n  2: 2\n}\n19: 0\n21: 31\n26 {\n  1: 1\n}\n"},
          {"common.proto", "velk.fs.AlarmMsg", alarm.SerializeAsString(),
           "alarmType: AE_ALARM alarmId: CLUSTER_ALARM_CLDB_HEAPSIZE alarmState: true "
           "alarmConfigMsg { email: \"a@b\" threshold: 5 }",
           "1: 3\n2: 151\n3: 1\n7 {\n  1: \"a@b\"\n  4: 5\n}\n"},
      });
}

TEST(CliSchema, EdgeCases) {
  Filter f;
  f.set_fieldop(LessThan);
  f.set_fieldid(5);
  // -5 is written as its 64-bit two's complement, 18446744073709551611. A zigzag encoding would
  // have given 9, so the raw dump also pins the integer type of the field.
  f.mutable_fieldval()->set_valsignedinteger64(-5);
  // The value goes out as 4294967295 without sign extension, so the field is unsigned on the wire
  // in spite of its name.
  f.mutable_fieldval()->set_valsignedinteger32(4294967295U);
  f.mutable_fieldval()->set_valstring("vol");
  f.mutable_fieldval()->set_valboolean(true);
  // 1.5 and 0.25 are exact in binary, so protoc reads the decimal text into the same bits:
  // 0x3fc00000 for the float and 0x3fd0000000000000 for the double.
  f.mutable_fieldval()->set_valfloat(1.5f);
  f.mutable_fieldval()->set_valdouble(0.25);
  f.set_filterop(OR);

  Expect(
      {
          {"a Limiter needs start and limit",
           [] {
             // The first input has only start, the second only limit. A start of 0 still has to be
             // sent, as the third input does, because presence is what counts.
             return !Parse<Limiter>(FromHex("08 00")) && !Parse<Limiter>(FromHex("10 0a")) &&
                    MustParse<Limiter>(FromHex("08 00 10 0a")).limit() == 10;
           }},
          {"absent operators read EqualTo and AND",
           [] { return Filter().fieldop() == EqualTo && Filter().filterop() == AND; }},
          {"field op 8 and filter op 3 are dropped, NOP is valid",
           [] {
             // One input carries both undeclared values, 8 in field 1 and 3 in field 4, and each
             // is dropped without failing the parse. NOP is 7, directly below the dropped 8.
             auto x = Parse<Filter>(FromHex("08 08 20 03"));
             return !x->has_fieldop() && !x->has_filterop() &&
                    MustParse<Filter>(FromHex("08 07")).fieldop() == NOP;
           }},
      },
      {
          {"cli.proto", "velk.fs.Filter", f.SerializeAsString(),
           "fieldOp: LessThan fieldId: 5 fieldVal { valSignedInteger64: -5 "
           "valSignedInteger32: 4294967295 valString: \"vol\" valBoolean: true valFloat: 1.5 "
           "valDouble: 0.25 } filterOp: OR",
           "1: 3\n2: 5\n3 {\n  1: 18446744073709551611\n  3: 4294967295\n  5: \"vol\"\n  6: 1\n"
           "  7: 0x3fc00000\n  8: 0x3fd0000000000000\n}\n4: 2\n"},
      });
}

TEST(OrphanSchema, EdgeCases) {
  OrphanList l;
  OrphanEntryDesc* e = l.add_ent();
  e->set_opcode(TreeDeleteOp);
  FidMsg* fid = e->mutable_treedel()->mutable_origfid();
  fid->set_cid(2049);
  fid->set_cinum(16);
  fid->set_uniq(2);
  e->mutable_treedel()->set_nlevels(3);
  e->mutable_treedel()->set_size(8192);
  // The first entry already lives inside l, so e can be pointed at the second one.
  e = l.add_ent();
  e->set_opcode(DeleteFidOnTimeoutOp);
  // Only cid is set, and the raw dump shows the fid as "1: 7" alone: unset cinum and uniq are left
  // out, not sent as 0.
  e->mutable_tmdel()->mutable_fid()->set_cid(7);
  e->mutable_tmdel()->set_timeoutat(7200);
  e->mutable_tmdel()->set_recursive(true);

  Expect(
      {
          {"an absent opcode reads DataTreeDeleteOp",
           [] { return OrphanEntryDesc().opcode() == DataTreeDeleteOp; }},
          {"opcode 12 is dropped, 11 is valid",
           [] {
             // 0c is 12, one past the 11 (0b) of DeleteFidOnTimeoutOp.
             return !MustParse<OrphanEntryDesc>(FromHex("08 0c")).has_opcode() &&
                    MustParse<OrphanEntryDesc>(FromHex("08 0b")).opcode() == DeleteFidOnTimeoutOp;
           }},
      },
      {
          {"orphan.proto", "velk.fs.OrphanList", l.SerializeAsString(),
           "ent { opcode: TreeDeleteOp treedel { origFid { cid: 2049 cinum: 16 uniq: 2 } "
           "nlevels: 3 size: 8192 } } ent { opcode: DeleteFidOnTimeoutOp tmdel { fid { cid: 7 } "
           "timeoutAt: 7200 recursive: true } }",
           "1 {\n  1: 2\n  2 {\n    1 {\n      1: 2049\n      2: 16\n      3: 2\n    }\n"
           "    3: 3\n    8: 8192\n  }\n}\n"
           "1 {\n  1: 11\n  10 {\n    1 {\n      1: 7\n    }\n    3: 7200\n    4: 1\n  }\n}\n"},
      });
}

TEST(GTraceSchema, EdgeCases) {
  GTraceResponse r;
  r.set_status(0);
  r.set_mode("default");
  r.add_levels("WARN");
  r.add_levels("INFO");
  ModuleDetail* m = r.add_modules();
  m->set_name("rpc");
  m->set_level("DEBUG");
  // Two 0xff bytes are not valid UTF-8, so they show that trace data is carried as raw bytes. The
  // expected strings double the backslash so that the text protoc reads and prints holds the
  // escape \377 itself.
  r.set_tracedata(std::string("\377\377", 2));
  r.set_size(2097152);

  Expect(
      {
          {"an absent request type reads dump",
           [] { return GTraceRequest().reqtype() == dump && !GTraceRequest().has_reqtype(); }},
          {"request type 8 is dropped, 7 is print",
           [] {
             // An undeclared type reads the same as an absent one, so the getter alone cannot tell
             // a dropped request type from a real dump request.
             return MustParse<GTraceRequest>(FromHex("08 08")).reqtype() == dump &&
                    MustParse<GTraceRequest>(FromHex("08 07")).reqtype() == print;
           }},
      },
      {
          {"gtrace.proto", "velk.fs.GTraceResponse", r.SerializeAsString(),
           "status: 0 mode: \"default\" levels: \"WARN\" levels: \"INFO\" "
           "modules { name: \"rpc\" level: \"DEBUG\" } tracedata: \"\\377\\377\" size: 2097152",
           "1: 0\n2: \"default\"\n3: \"WARN\"\n3: \"INFO\"\n4 {\n  1: \"rpc\"\n  2: \"DEBUG\"\n}\n"
           "5: \"\\377\\377\"\n6: 2097152\n"},
      });
}

}  // namespace
}  // namespace velk::fs
