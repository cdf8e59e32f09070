// Edge cases of the table-server and row-filter schemas: exact wire bytes
// cross-checked with protoc, defaults, required fields, unknown enum values
// and enum aliases.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "proto/dbfilters.pb.h"
#include "proto/dbserver.pb.h"
#include "testutil/schema_checks.h"

namespace velk::fs {
namespace {

using testutil::CheckedParse;
using testutil::CompletenessCase;
using testutil::FromHex;
using testutil::GoldenWireCase;
using testutil::ToHex;

// Here the expected bytes show, above all, which repeated numbers are packed, which numbers have a
// fixed width and which empty submessages are still sent. Each lambda must set the same content as
// the text beside it, since both are held against one hex string.
TEST(TableSchemaWire, MatchesProtocAndGoldenBytes) {
  const std::vector<GoldenWireCase> cases = {
      {"packed row_status with a negative status", "velk.fs.PutResponse", "dbserver.proto",
       "status: 0 row_status: 0 row_status: -1 row_status: 34", "0800120c00ffffffffffffffffff0122",
       [] {
         // Packed values share one tag and one length: 12 0c covers 1 byte for 0, 10 bytes for -1
         // and 1 byte for 34 (0x22). The length counts bytes, not elements, so 12 bytes hold three
         // statuses.
         PutResponse m;
         m.set_status(0);
         m.add_row_status(0);
         m.add_row_status(-1);
         m.add_row_status(34);
         return m.SerializeAsString();
       }},
      {"packed amount", "velk.fs.IncrementRequest", "dbserver.proto", "amount: 5 amount: -2",
       "2a0b05feffffffffffffffff01",
       [] {
         // The block is 11 bytes long: 1 for the 5 and 10 for the -2, which starts with fe.
         // Ordinary varints make negative amounts costly, and a switch to a zigzag type would save
         // space but break the format.
         IncrementRequest m;
         m.add_amount(5);
         m.add_amount(-2);
         return m.SerializeAsString();
       }},
      {"ScanResponse fields 10 and 11 after the gap", "velk.fs.ScanResponse", "dbserver.proto",
       "status: 0 scanKey {} encryptedLength: 7", "0800 5200 5807",
       [] {
         // 52 is 10*8+2 and 58 is 11*8. Gaps in the numbering cost nothing on the wire, but
         // closing them would change these tags.
         ScanResponse m;
         m.set_status(0);
         m.mutable_scankey();
         m.set_encryptedlength(7);
         return m.SerializeAsString();
       }},
      {"bloomOffset is a fixed 4-byte signed value", "velk.fs.SpillMapEntry", "dbserver.proto",
       "bloomOffset: -2", "65feffffff",
       [] {
         // Tag 65 is field 12 with wire type 5, meaning exactly four little-endian bytes. As a
         // plain varint the same -2 would take ten bytes under a different tag.
         SpillMapEntry m;
         m.set_bloomoffset(-2);
         return m.SerializeAsString();
       }},
      {"field 51 of DBInternalDefaults has a two-byte tag", "velk.fs.DBInternalDefaults",
       "dbserver.proto", "savedKeyForTableIAttr: \"k\"", "9a03016b",
       [] {
         // 51*8+2 is 410, written as 9a 03: 0x1a + 3*128. The length 1 and the letter k follow.
         DBInternalDefaults m;
         m.set_savedkeyfortableiattr("k");
         return m.SerializeAsString();
       }},
      {"empty filter of a scan is still sent", "velk.fs.ScanRequest", "dbserver.proto", "filter {}",
       "4a00",
       [] {
         // mutable_filter() creates the submessage, and presence alone puts 4a 00 on the wire.
         // Calling it just to look at the filter would therefore change the request; the const
         // getter does not.
         ScanRequest m;
         m.mutable_filter();
         return m.SerializeAsString();
       }},
      {"empty filter of a get row is still sent", "velk.fs.GetRequest.Row", "dbserver.proto",
       "filter {}", "1a00",
       [] {
         GetRequest_Row m;
         m.mutable_filter();
         return m.SerializeAsString();
       }},
      {"compaction type None is carried explicitly", "velk.fs.TabletCompactRequest",
       "dbserver.proto", "type: ForcedCompactionNone", "1000",
       [] {
         // The value is 0 yet still written, because a proto2 field remembers that it was set.
         // Without these bytes the receiver would read ForcedCompactionDefault, a different
         // choice.
         TabletCompactRequest m;
         m.set_type(ForcedCompactionNone);
         return m.SerializeAsString();
       }},
      {"cfAttr is field 5 after the unused 4", "velk.fs.ColumnFamilyCreateRequest",
       "dbserver.proto", "cfAttr {}", "2a00",
       [] {
         // 2a is 5*8+2. Moving cfAttr down to the free number 4 would give tag 22, and readers of
         // the present format would no longer find it.
         ColumnFamilyCreateRequest m;
         m.mutable_cfattr();
         return m.SerializeAsString();
       }},
      {"chance is a 32-bit float", "velk.fs.RandomRowFilterProto", "dbfilters.proto", "chance: 0.5",
       "0d0000003f",
       [] {
         // Tag 0d is field 1 with wire type 5, and 0.5f is 0x3f000000 stored low byte first. One
         // half is exact in binary, so the comparison is free of rounding.
         RandomRowFilterProto m;
         m.set_chance(0.5f);
         return m.SerializeAsString();
       }},
      {"packed timestamps with a negative one", "velk.fs.TimestampsFilterProto", "dbfilters.proto",
       "timestamps: 1 timestamps: -1", "0a0b01ffffffffffffffffff01",
       [] {
         // As with the statuses, one length covers all the values: 1 byte for 1 plus 10 bytes for
         // -1 gives 0b.
         TimestampsFilterProto m;
         m.add_timestamps(1);
         m.add_timestamps(-1);
         return m.SerializeAsString();
       }},
      {"nested filter list with the reserved-word field", "velk.fs.FilterListProto",
       "dbfilters.proto",
       "operator: MUST_PASS_ONE filters { id: \"a\" serializedState: \"\\001\" }",
       "08021206 0a01611201 01",
       [] {
         FilterListProto m;
         // operator is a C++ keyword, so the generated accessors carry a trailing underscore. The
         // schema name and the wire bytes are unaffected.
         m.set_operator_(FilterListProto::MUST_PASS_ONE);
         FilterMsg* f = m.add_filters();
         f->set_id("a");
         // The explicit length keeps this a byte string of exactly one byte. serializedState is
         // raw data, and with a literal alone a zero byte in it would end the string early.
         f->set_serializedstate(std::string("\x01", 1));
         return m.SerializeAsString();
       }},
  };
  testutil::ExpectGoldenWire(cases);
}

// Both key-map replies share one layout: the same content gives the same bytes.
TEST(TableSchemaWire, KeyMapRepliesShareTheirLayout) {
  // blkOff is 2^32, the smallest value that does not fit in 32 unsigned bits, so a field narrowed
  // in either schema could not carry it.
  const char* text =
      "status: 0 kmapCookie { } kmapentries { key: \"k\" blkOff: 4294967296 } hasMoreKeys: true";
  bool ok1 = false, ok2 = false;
  const std::string a =
      testutil::ProtocEncode("velk.fs.TestScanResponse", "dbserver.proto", text, &ok1);
  const std::string b =
      testutil::ProtocEncode("velk.fs.KeyMapScanResponse", "dbserver.proto", text, &ok2);
  // Both encodings must have succeeded before they are compared; otherwise two failed runs with
  // the same output could look like a match.
  ASSERT_TRUE(ok1 && ok2);
  EXPECT_EQ(a, b);
  KeyMapScanResponse k;
  TestScanResponse t;
  // The inputs are crossed: bytes encoded as a TestScanResponse go into the KeyMapScanResponse and
  // the other way round. A field added to only one of the two types would not be caught unless the
  // text above uses it.
  ASSERT_TRUE(CheckedParse(&k, a));
  ASSERT_TRUE(CheckedParse(&t, b));
  // Writing the parsed messages again must give the same bytes, so no field was lost or moved
  // while being read under the other type.
  EXPECT_EQ(k.SerializeAsString(), a);
  EXPECT_EQ(t.SerializeAsString(), a);
  EXPECT_EQ(k.kmapentries(0).blkoff(), 4294967296ull);
}

// protoc --decode reads our bytes back as the same content.
TEST(TableSchemaWire, ProtocDecodesOurBytes) {
  // This checks the opposite direction from the byte tables: the C++ side writes and protoc reads,
  // with a row and a value nested inside the reply.
  GetResponse m;
  m.set_status(0);
  GetResponse_Row* r = m.add_rows();
  r->set_row_status(27);
  r->set_offset(8);
  r->add_values()->set_length(3);
  m.set_encryptedlength(9);
  bool ok = false;
  const std::string text =
      testutil::ProtocDecode("velk.fs.GetResponse", "dbserver.proto", m.SerializeAsString(), &ok);
  ASSERT_TRUE(ok);
  // The text uses the field names exactly as the schema spells them. encryptedlength is all lower
  // case here but encryptedLength in ScanResponse, a difference the lower-cased C++ accessors
  // hide.
  EXPECT_EQ(text,
            "status: 0\nrows {\n  row_status: 27\n  offset: 8\n  values {\n    length: 3\n  }\n}\n"
            "encryptedlength: 9\n");
}

// Repeated scalars written one tag per value are accepted beside the packed form.
TEST(TableSchemaWire, UnpackedFormOfPackedFieldsIsAccepted) {
  // Tag 10 is field 2 with wire type 0, given once per status, where the writer would use one
  // packed block with tag 12. The required status comes first so that the message is complete.
  PutResponse put;
  ASSERT_TRUE(CheckedParse(&put, FromHex("0800"
                                         "1005"
                                         "10ffffffffffffffffff01")));
  ASSERT_EQ(put.row_status_size(), 2);
  EXPECT_EQ(put.row_status(1), -1);

  IncrementRequest inc;
  // The two forms are mixed: 28 07 is a single 7, 2a 01 03 a packed block holding only 3, and 28
  // 09 a single 9. The values must keep their arrival order, because a list matched by position
  // would otherwise shift.
  ASSERT_TRUE(CheckedParse(&inc, FromHex("2807"
                                         "2a0103"
                                         "2809")));
  ASSERT_EQ(inc.amount_size(), 3);
  EXPECT_EQ(inc.amount(0), 7);
  EXPECT_EQ(inc.amount(1), 3);
  EXPECT_EQ(inc.amount(2), 9);

  TimestampsFilterProto ts;
  // Tag 08 appears twice, with 1 and then -2 in its ten-byte form. Sign extension works the same
  // way whether a value is packed or not.
  ASSERT_TRUE(CheckedParse(&ts, FromHex("0801"
                                        "08feffffffffffffffff01")));
  ASSERT_EQ(ts.timestamps_size(), 2);
  EXPECT_EQ(ts.timestamps(1), -2);
}

TEST(TableSchemaDefaults, AbsentFieldsReadTheirDefaults) {
  // Several of these defaults are not zero, so a field left out is not the same as a field sent as
  // 0. An absent maxVersions means 1, and an absent lookupAbove means true.
  EXPECT_EQ(RowConstraint().maxversions(), 1);
  EXPECT_EQ(PutRequest().puttype(), RecDefault);
  EXPECT_EQ(AccessResponse().action(), AccessResponse::READ);
  EXPECT_TRUE(TabletLookupRequest().lookupabove());
  EXPECT_FALSE(TabletLookupRequest().lookupnext());
  EXPECT_EQ(TabletLookupRequest().numfids(), 0u);
  EXPECT_EQ(TabletCompactRequest().type(), ForcedCompactionDefault);
  EXPECT_EQ(AccessControlExpression().accesstype(), AccessTypeInval);
  EXPECT_EQ(DelFidEntry().flags(), DeleteTypeNone);
  EXPECT_EQ(InfoRequest().cmd(), InfoRequest::THREADS);
  EXPECT_EQ(TestScanRequest().cmd(), TestScanRequest::KeyMapTable);
  EXPECT_EQ(DBRolesCacheRequest().cmd(), DBRolesCacheRequest::Invalidate);
  EXPECT_EQ(TedRequest().cmd(), TedRequest::ENABLE);
  EXPECT_TRUE(RegexStringComparatorProto().isutf8());
  EXPECT_EQ(BitComparatorProto().bitwiseop(), BitComparatorProto::AND);
  // A list sent without an operator reads as MUST_PASS_ALL. Changing this default would silently
  // alter the result of filters already sent without one.
  EXPECT_EQ(FilterListProto().operator_(), FilterListProto::MUST_PASS_ALL);
  EXPECT_EQ(FilterComparatorProto().compareop(), LESS);

  // The internal key names are the defaults of an empty message.
  DBInternalDefaults d;
  // Parsing zero bytes leaves all fields unset, so the names below come from the schema compiled
  // into the reader. Two programs with different defaults would use different keys with no sign of
  // it in the message.
  ASSERT_TRUE(CheckedParse(&d, ""));
  EXPECT_EQ(d.tablekeyfortabletmap(), "tabletmap");
  EXPECT_EQ(d.tabletkeyforpostsplitcopy(), "postSplitCopy");
  EXPECT_EQ(d.colfamilymaxideos(), "cf.mxie");
  EXPECT_EQ(d.acedefaultcfendprefix(), "ace.defaultcg");
  EXPECT_EQ(d.aceendprefix(), "acf");
  EXPECT_EQ(d.savedkeyfortableiattr(), "");
  // The name is readable but not present, and the empty output below confirms that defaults are
  // not written back.
  EXPECT_FALSE(d.has_tablekeyfortabletmap());
  EXPECT_EQ(d.SerializeAsString(), "");
  // Each end value bounds the keys of its prefix.
  const std::pair<std::string, std::string> ranges[] = {
      {d.colfamilyprefix(), d.colfamilyeos()},
      {d.colfamilyidprefix(), d.colfamilyideos()},
      {d.colfamilymaxidprefix(), d.colfamilymaxideos()},
      {d.acedefaultcfprefix(), d.acedefaultcfendprefix()},
      {d.acestartprefix(), d.aceendprefix()}};
  // An end value is useful as a scan limit only if it sorts after every key that starts with the
  // prefix.
  for (const auto& [prefix, end] : ranges) {
    // std::string compares bytes as unsigned, so 0xff sorts highest. Two of them stand for a very
    // late key: an end made of the prefix plus a single 0xff would sort before it and fail.
    // Raising the last letter works, as in ace and acf, since e is below f whatever follows.
    EXPECT_LT(prefix + "\xff\xff", end) << prefix;
    EXPECT_LT(prefix, end) << prefix;
  }
}

TEST(TableSchemaRequired, CompletenessCheck) {
  // Look at the exceptions before copying a pattern: status is required in PutResponse and
  // GetResponse but optional in ScanResponse, TedResponse and InfoResponse. Nested gaps count too.
  // In 1a04 32020801 the sattr time has only its first part, so the create request is incomplete;
  // adding 10 02 and raising both lengths by 2 completes it. For the segment, 12 03 12 01 00
  // carries a field 2 but no status.
  const std::vector<CompletenessCase> cases = {
      {"PutResponse without status", [] { return new PutResponse; }, "1200", false},
      {"PutResponse with status", [] { return new PutResponse; }, "0800", true},
      {"GetResponse without status", [] { return new GetResponse; }, "", false},
      {"IncrementResponse without status", [] { return new IncrementResponse; }, "1001", false},
      {"CheckAndPutResponse without status", [] { return new CheckAndPutResponse; }, "", false},
      {"AppendResponse without status", [] { return new AppendResponse; }, "", false},
      {"ScanResponse without status", [] { return new ScanResponse; }, "", true},
      {"GetResponse.Row without row_status", [] { return new GetResponse_Row; }, "", true},
      {"TableCreateResponse without status", [] { return new TableCreateResponse; }, "", false},
      {"TableCreateRequest with an incomplete sattr time", [] { return new TableCreateRequest; },
       "1a04"
       "32020801",
       false},
      {"TableCreateRequest with a complete sattr time", [] { return new TableCreateRequest; },
       "1a06"
       "320408011002",
       true},
      {"GetTableSchemaResponse without status", [] { return new GetTableSchemaResponse; }, "",
       true},
      {"TabletLookupResponse without status", [] { return new TabletLookupResponse; }, "", false},
      {"TabletLookupResponse with an empty desc", [] { return new TabletLookupResponse; }, "0800",
       true},
      {"TabletStatResponse without status", [] { return new TabletStatResponse; }, "", false},
      {"ImportSegmentResponse with a segment without status",
       [] { return new ImportSegmentResponse; },
       "0800"
       "1203"
       "120100",
       false},
      {"ImportSegmentStatus 77 without splitKey", [] { return new ImportSegmentStatus; }, "084d",
       true},
      {"ImportBucketResponse without status", [] { return new ImportBucketResponse; }, "", false},
      {"MergeSrcFreezePartitionResponse without status",
       [] { return new MergeSrcFreezePartitionResponse; }, "2001", false},
      {"RawSpillScanResponse without status", [] { return new RawSpillScanResponse; }, "", false},
      {"DBRolesCacheResponse without status", [] { return new DBRolesCacheResponse; }, "", false},
      {"TedResponse without status", [] { return new TedResponse; }, "", true},
      {"InfoResponse without status", [] { return new InfoResponse; }, "", true},
      {"a filter list nested in a filter", [] { return new FilterListProto; }, "1200", true},
  };
  // An optional status made required would reject replies that are valid today, and the reverse
  // would let replies without a status through, so both outcomes are listed.
  testutil::ExpectCompleteness(cases);
}

// An enum value the enum does not list leaves the field absent, at its
// default; the fields after it are still read.
TEST(TableSchemaEnums, UnknownValueLeavesFieldAbsent) {
  PutRequest put;
  // 20 09 is field 4 with an unlisted number, and 30 05 sets encryptedLength. Reading 5 there
  // proves that the parser skipped only the bad value.
  ASSERT_TRUE(CheckedParse(&put, FromHex("2009"
                                         "3005")));
  EXPECT_FALSE(put.has_puttype());
  EXPECT_EQ(put.puttype(), RecDefault);
  EXPECT_EQ(put.encryptedlength(), 5u);

  AccessResponse acc;
  // Action starts at 1, so even 0 is unlisted here. A sender that writes 0 to mean nothing chosen
  // is read as READ, the default, with has_action() false.
  ASSERT_TRUE(CheckedParse(&acc, FromHex("0800"
                                         "1003")));
  EXPECT_FALSE(acc.has_action());
  EXPECT_EQ(acc.action(), AccessResponse::READ);
  EXPECT_EQ(acc.family(), 3);

  // A later invalid value does not overwrite an earlier valid one.
  TedRequest ted;
  // For a singular field the last value normally wins. Here 3 is DISABLE and 7 falls in the gap
  // between 5 and 11, so the second entry is set aside and the first remains.
  ASSERT_TRUE(CheckedParse(&ted, FromHex("0803"
                                         "0807")));
  EXPECT_EQ(ted.cmd(), TedRequest::DISABLE);

  TabletCompactRequest tc;
  // Type 6 is one past the highest listed value, 5, so the request reads as the default compaction
  // type and not as none.
  ASSERT_TRUE(CheckedParse(&tc, FromHex("1006")));
  EXPECT_FALSE(tc.has_type());
  EXPECT_EQ(tc.type(), ForcedCompactionDefault);

  AccessControlExpression ace;
  // 7 lies inside the overall range of access types but in the gap between 6 and 21. Validity is
  // membership in the list, not a comparison with the lowest and highest value.
  ASSERT_TRUE(CheckedParse(&ace, FromHex("0807")));
  EXPECT_FALSE(ace.has_accesstype());

  FilterListProto fl;
  // The operators are 1 and 2, so 0 is rejected, unlike in the comparison enum below, where 0 is
  // listed and 7 is the first number beyond the end.
  ASSERT_TRUE(CheckedParse(&fl, FromHex("0800")));
  EXPECT_FALSE(fl.has_operator_());

  FilterComparatorProto fc;
  ASSERT_TRUE(CheckedParse(&fc, FromHex("0807")));
  EXPECT_FALSE(fc.has_compareop());
}

// One enum to check: a label for failure output, the generated IsValid function and the complete
// set of accepted numbers. The order of the set has no effect, as it is searched linearly.
struct ValidityCase {
  const char* name;
  bool (*is_valid)(int);
  std::vector<int> valid;
};

TEST(TableSchemaEnums, ValidValuesAreExactlyTheListedOnes) {
  // These lists must match the schema in full. Adding an enum value means adding it here as well,
  // and a removed one must go, since messages that still carry it would then lose the field.
  const std::vector<ValidityCase> cases = {
      {"DBProg", DBProg_IsValid, {1,  2,   3,   4,   5,   6,   7,   17,  20, 21, 22,
                                  23, 30,  31,  32,  33,  50,  51,  52,  90, 91, 92,
                                  93, 101, 102, 103, 104, 105, 106, 107, 108}},
      {"DBAccessType",
       DBAccessType_IsValid,
       {0, 1, 2, 3, 4, 5, 6, 21, 22, 23, 24, 25, 26, 27, 41, 42, 43, 44}},
      {"ForcedCompactionType", ForcedCompactionType_IsValid, {0, 1, 2, 3, 4, 5}},
      {"RecDurability", RecDurability_IsValid, {1, 2, 3, 4}},
      {"AccessResponse.Action", AccessResponse_Action_IsValid, {1, 2, 3}},
      {"InfoRequest.Cmd", InfoRequest_Cmd_IsValid, {1, 2, 3, 4, 5, 6, 7}},
      {"TestScanRequest.Cmd", TestScanRequest_Cmd_IsValid, {1, 2}},
      {"DBRolesCacheRequest.Cmd", DBRolesCacheRequest_Cmd_IsValid, {1}},
      {"TedRequest.Cmd", TedRequest_Cmd_IsValid, {1, 2, 3, 4, 5, 11, 12, 13, 14, 15}},
      {"CompareOpProto", CompareOpProto_IsValid, {0, 1, 2, 3, 4, 5, 6}},
      {"BitComparatorProto.BitwiseOpProto", BitComparatorProto_BitwiseOpProto_IsValid, {1, 2, 3}},
      {"FilterListProto.OperatorProto", FilterListProto_OperatorProto_IsValid, {1, 2}},
  };
  for (const ValidityCase& c : cases) {
    // Many of these enums share small numbers, so the failing number alone would not say which
    // enum is wrong. The trace adds its name to each failure in this pass.
    SCOPED_TRACE(c.name);
    // The highest listed number is 108, so the range covers both ends and the gaps. A value above
    // 120 would go unchecked until this limit is raised.
    for (int v = -2; v <= 120; ++v) {
      const bool listed = std::find(c.valid.begin(), c.valid.end(), v) != c.valid.end();
      EXPECT_EQ(c.is_valid(v), listed) << v;
    }
  }
}

TEST(TableSchemaEnums, AccessTypeAliasesShareOneValue) {
  // The start and end names are second names for real access types, so they move along with them.
  // Adding a type beyond the end of a group means moving that group's end name and updating its
  // pair here.
  const std::pair<DBAccessType, DBAccessType> aliases[] = {
      {ForcePack, TableSchemaAccessTypeStart},          {BulkLoad, TableSchemaAccessTypeEnd},
      {FamilySetMinMaxVersions, FamilyAccessTypeStart}, {FamilyEncryptData, FamilyAccessTypeEnd},
      {ColumnWriteData, ColumnAccessTypeStart},         {ColumnEncrypt, ColumnAccessTypeEnd}};
  for (const auto& [a, b] : aliases) {
    // Equal numbers are compared as int, and the serialized messages below show the consequence:
    // once written, nobody can tell which of the two names the sender used.
    EXPECT_EQ(static_cast<int>(a), static_cast<int>(b));
    AccessControlExpression x, y;
    x.set_accesstype(a);
    y.set_accesstype(b);
    EXPECT_EQ(x.SerializeAsString(), y.SerializeAsString());
  }
  // protoc accepts either name and writes the same byte.
  bool ok = false;
  // 08 is field 1 and 2c is 44, the highest number in the DBAccessType list above.
  EXPECT_EQ(ToHex(testutil::ProtocEncode("velk.fs.AccessControlExpression", "dbserver.proto",
                                         "accessType: ColumnAccessTypeEnd", &ok)),
            "08 2c");
  // The flag is set during the call above, so it is read in a separate statement after it. It
  // starts as false, so a run that never reported success fails here.
  EXPECT_TRUE(ok);
}

// C++ joins nested names with an underscore, as in GetRequest_Row, while the protobuf name uses
// dots and the package. Code that looks up types by name, like the protoc cases above, needs the
// dotted form.
TEST(TableSchemaNames, TypeNamesCarryThePackageAndPath) {
  EXPECT_EQ(GetRequest_Row().GetTypeName(), "velk.fs.GetRequest.Row");
  EXPECT_EQ(IncrementResponse_Cell().GetTypeName(), "velk.fs.IncrementResponse.Cell");
  EXPECT_EQ(SpillMapEntry_FamilyEntry().GetTypeName(), "velk.fs.SpillMapEntry.FamilyEntry");
  EXPECT_EQ(SpillKeyEntry_FamilyValue().GetTypeName(), "velk.fs.SpillKeyEntry.FamilyValue");
  EXPECT_EQ(FilterMsg().GetTypeName(), "velk.fs.FilterMsg");
}

}  // namespace
}  // namespace velk::fs
