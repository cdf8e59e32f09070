/*
 * Checks the row and column byte format from both sides: encoder calls against exact bytes and
 * return codes, and handwritten, random, cut and mutated streams against the callbacks they cause.
 * Encoded bytes leave through Append into a string, and kLogCbs turns decoder callbacks into text
 * lines in a Log, so results compare as plain strings. Encoder calls go column, then value with
 * its version and last flag, then that value's body; only a value flagged last lets the next
 * column start. A row delete is a stream of its own, without a column. Random tests use fixed
 * seeds, so a failing run repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "table/row_col_decoder.h"
#include "table/row_col_encoder.h"
#include "table/row_col_parser.h"
#include "table/table_testutil.h"

namespace velk::fs {
namespace {

using testing::Hex;

void Append(void* arg, const char* data, size_t len) {
  static_cast<std::string*>(arg)->append(data, len);
}

// Every callback as one line of text, so a decode compares as a string.
struct Log {
  std::vector<std::string> ev;
};
// The slots are filled by position, so this order must match the fields of TokenCallbacks: column,
// version, delete, external file, binary, exact delete.
RowColDecoder::TokenCallbacks kLogCbs = {
    [](void* a, const char* n, size_t l) {
      static_cast<Log*>(a)->ev.push_back("col " + std::string(n, l));
    },
    [](void* a, int64_t v, bool last) {
      static_cast<Log*>(a)->ev.push_back("val " + std::to_string(v) + (last ? " last" : ""));
    },
    [](void* a) { static_cast<Log*>(a)->ev.push_back("del"); },
    [](void* a, uint32_t c, uint32_t i, uint32_t u) {
      static_cast<Log*>(a)->ev.push_back("ext " + std::to_string(c) + "." + std::to_string(i) +
                                         "." + std::to_string(u));
    },
    [](void* a, const char* d, size_t l) {
      // Built from pointer and length, so zero bytes inside a value stay in the logged line.
      static_cast<Log*>(a)->ev.push_back("bin " + std::string(d, l));
    },
    [](void* a, int64_t v) { static_cast<Log*>(a)->ev.push_back("delx " + std::to_string(v)); },
};

// Uses a fresh decoder for each call but only appends to the log, so callers pass an empty Log
// when they compare the whole list.
int DecodeToLog(const std::string& s, Log* log) {
  RowColDecoder dec;
  dec.Init(&kLogCbs);
  return dec.Decode(s.data(), s.size(), log);
}

class EncoderTest : public ::testing::Test {
 protected:
  // The encoder keeps a pointer to out_, so tests may clear that string but must not swap it for
  // another object.
  void SetUp() override { enc_.Init(Append, &out_); }
  RowColEncoder enc_;
  std::string out_;
};

// Traced: 84 opens the columns, 0100 is the name length 1 in little-endian order, 61 is "a", 90 is
// the tag of a last binary value, eight bytes hold version 5, 02 is the length and 7879 is "xy".
// That makes 1+2+1+1+8+1+2 = 16 bytes.
TEST_F(EncoderTest, ExampleStreamIsByteExact) {
  ASSERT_EQ(enc_.PutColumn("a", 1), 0);
  ASSERT_EQ(enc_.PutValue(5, true), 0);
  ASSERT_EQ(enc_.PutBinary("xy", 2), 0);
  EXPECT_EQ(Hex(out_),
            "8401006190050000000000000002"
            "7879");
  EXPECT_EQ(out_.size(), 16u);
}

// Tag 0x81 and an eight-byte version make the 9 bytes. Decoding gives a value and a delete with no
// column line, and the encoder refuses columns afterwards.
TEST_F(EncoderTest, RowDeleteIsTheWholeStream) {
  ASSERT_EQ(enc_.BuildRowDelete(7), 0);
  EXPECT_EQ(Hex(out_), "810700000000000000");
  EXPECT_EQ(enc_.PutColumn("a", 1), -1);
  EXPECT_EQ(out_.size(), 9u);
  Log log;
  EXPECT_EQ(DecodeToLog(out_, &log), 0);
  EXPECT_EQ(log.ev, (std::vector<std::string>{"val 7 last", "del"}));
}

TEST_F(EncoderTest, MapTagOnlyBeforeTheFirstColumn) {
  enc_.PutColumn("a", 1);
  enc_.PutValue(1, true);
  enc_.PutDelete();
  // Measured after the first column is complete, so the tail holds just what the second column
  // adds: a two-byte length and the name, with no second 0x84.
  size_t before = out_.size();
  enc_.PutColumn("b", 1);
  EXPECT_EQ(out_.substr(before), std::string("\x01\x00"
                                             "b",
                                             3));
  EXPECT_EQ(static_cast<unsigned char>(out_[0]), 0x84);
}

TEST_F(EncoderTest, OverlongNameIsRefusedAfterTheMapTag) {
  std::string name(65536, 'n');
  // A name length has two bytes, so 65535 is the longest that fits. The refused call has already
  // written the map tag, yet the state still lets a shorter name follow.
  EXPECT_EQ(enc_.PutColumn(name.data(), name.size()), -1);
  EXPECT_EQ(Hex(out_), "84");
  EXPECT_EQ(enc_.state(), RowColEncoder::kWritingFields);
  std::string max(65535, 'n');
  EXPECT_EQ(enc_.PutColumn(max.data(), max.size()), 0);
}

// The low bits of the tag give the width of the length: 0x10 for one byte, 0x11 for two, 0x12 for
// four, with 0x80 added on a last value. Since Append can only add bytes, the tag cannot go out
// before PutBinary knows the length. For 256 bytes the value takes 1+8+2+256 = 267.
TEST_F(EncoderTest, BinaryTagFollowsTheLength) {
  struct Case {
    size_t len;
    bool last;
    uint8_t tag;
    size_t lenBytes;
  } cases[] = {{0, true, 0x90, 1},
               {255, false, 0x10, 1},
               {256, true, 0x91, 2},
               {65535, false, 0x11, 2},
               {65536, true, 0x92, 4}};
  for (const Case& c : cases) {
    out_.clear();
    // A case whose value is not the last leaves the encoder waiting for more values, where
    // PutColumn would be refused. Reset ends that state and keeps the sink given to Init.
    enc_.Reset();
    enc_.PutColumn("c", 1);
    size_t start = out_.size();
    std::string v(c.len, 'v');
    ASSERT_EQ(enc_.PutValue(3, c.last), 0);
    ASSERT_EQ(enc_.PutBinary(v.data(), v.size()), 0);
    EXPECT_EQ(static_cast<uint8_t>(out_[start]), c.tag) << c.len;
    EXPECT_EQ(out_.size() - start, 1 + 8 + c.lenBytes + c.len) << c.len;
    EXPECT_EQ(enc_.state(), c.last ? RowColEncoder::kWritingFields : RowColEncoder::kWritingValues);
  }
}

// Refused calls write nothing, as the empty output shows, so a caller can go on with a valid call
// after a -1.
TEST_F(EncoderTest, StateRulesRefuseOutOfOrderCalls) {
  EXPECT_EQ(enc_.PutValue(1, true), -1);
  EXPECT_EQ(enc_.PutBinary("x", 1), -1);
  EXPECT_EQ(enc_.PutDelete(), -1);
  EXPECT_TRUE(out_.empty());
  enc_.PutColumn("a", 1);
  enc_.PutValue(1, false);
  enc_.PutBinary("x", 1);
  EXPECT_EQ(enc_.PutColumn("b", 1), -1);  // the column still needs its last value
  EXPECT_EQ(enc_.BuildRowDelete(1), -1);
  enc_.PutValue(2, true);
  EXPECT_EQ(enc_.PutDeleteExact(), 0);
  EXPECT_EQ(enc_.PutColumn("b", 1), 0);
}

// Each malformed stream and the callbacks made before the failure.
TEST(ParserTest, MalformedAndBoundaryStreams) {
  // The byte strings carry explicit lengths because they contain zero bytes. Literals are split
  // before "a" because it is a hex digit and would otherwise be read as part of the \x00 escape.
  // In the cases cut inside a version or a body no "val" line appears: a value is reported only
  // once all of its bytes are there.
  struct Case {
    std::string bytes;
    int result;
    std::vector<std::string> ev;
  } cases[] = {
      {"", -1, {}},
      {"\x84", 0, {}},
      {std::string("\x84\x01", 2), -1, {}},  // one byte where a name length is due
      {std::string("\x84\x02\x00"
                   "a",
                   4),
       -1,
       {}},  // name runs past the end
      {std::string("\x84\x01\x00"
                   "a",
                   4),
       -1,
       {"col a"}},  // column without a value
      {std::string("\x84\x01\x00"
                   "a\x90\x05\x00\x00\x00\x00\x00\x00",
                   12),
       -1,
       {"col a"}},
      {std::string("\x84\x01\x00"
                   "a\x90\x05\x00\x00\x00\x00\x00\x00\x00\x03xy",
                   16),
       -1,
       {"col a"}},  // value cut inside
      {std::string("\x84\x01\x00"
                   "a\x10\x05\x00\x00\x00\x00\x00\x00\x00\x01x",
                   15),
       -1,
       {"col a", "val 5", "bin x"}},  // ends after a value without the last flag
      {std::string("\x84\x01\x00"
                   "a\x82\x05\x00\x00\x00\x00\x00\x00\x00",
                   13),
       -1,
       {"col a"}},  // type 2 is unknown
      {std::string("\x04\x84\x01\x00"
                   "a\x81\x01\x00\x00\x00\x00\x00\x00\x00",
                   14),
       0,
       {"col a", "val 1 last", "del"}},  // 0x04 is skipped, another value expected
      {std::string("\x84\x01\x00"
                   "a\x88\x09\x00\x00\x00\x00\x00\x00\x00"
                   "\x01\x00\x00\x00\x02\x00\x00\x00\x03\x00\x00\x00",
                   25),
       0,
       {"col a", "val 9 last", "ext 1.2.3"}},
      {std::string("\x84\x01\x00"
                   "a\x94\xff\xff\xff\xff\xff\xff\xff\x7f",
                   13),
       0,
       {"col a", "val 9223372036854775807 last", "delx 9223372036854775807"}},
  };
  for (const Case& c : cases) {
    Log log;
    EXPECT_EQ(DecodeToLog(c.bytes, &log), c.result) << Hex(c.bytes);
    EXPECT_EQ(log.ev, c.ev) << Hex(c.bytes);
  }
}

TEST(ParserTest, DefaultVersionIsReplacedOnlyWhenAsked) {
  std::string s(
      "\x84\x01\x00"
      "a\x81\xff\xff\xff\xff\xff\xff\xff\x7f",
      13);
  // The third argument stands in for a stored version of the largest int64. DecodeToLog passes no
  // such default, and there the same stored number comes out unchanged.
  RowColParseCtx ctx(s.data(), s.size(), 42);
  ASSERT_EQ(RowColParseNext(&ctx), 0);  // 0x84
  ASSERT_EQ(RowColParseNext(&ctx), 0);  // column
  ASSERT_EQ(ctx.state, RowColParseCtx::kFoundField);
  ASSERT_EQ(RowColParseNext(&ctx), 0);
  EXPECT_EQ(ctx.value.version, 42);
  // The end of input is a step of its own: this call succeeds and sets kFinished, and only a
  // further call returns -1.
  ASSERT_EQ(RowColParseNext(&ctx), 0);
  EXPECT_EQ(ctx.state, RowColParseCtx::kFinished);
  EXPECT_EQ(RowColParseNext(&ctx), -1);
}

// Random rows through the encoder and back through the decoder.
TEST(RowColRoundTrip, RandomRows) {
  std::mt19937_64 rng(11);
  for (int iter = 0; iter < 300; iter++) {
    std::string out;
    RowColEncoder enc;
    enc.Init(Append, &out);
    std::vector<std::string> want;
    if (rng() % 10 == 0) {
      int64_t v = static_cast<int64_t>(rng());
      enc.BuildRowDelete(v);
      want = {"val " + std::to_string(v) + " last", "del"};
    } else {
      int cols = 1 + static_cast<int>(rng() % 5);
      for (int c = 0; c < cols; c++) {
        // The length runs from 0 to 39, so empty column names are covered too.
        std::string name(rng() % 40, static_cast<char>('a' + c));
        ASSERT_EQ(enc.PutColumn(name.data(), name.size()), 0);
        want.push_back("col " + name);
        int vals = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < vals; k++) {
          bool last = k == vals - 1;
          // The shift clears the top bit, so these versions are never negative, while the row
          // delete above uses all 64 bits and may be.
          int64_t ver = static_cast<int64_t>(rng() >> 1);
          ASSERT_EQ(enc.PutValue(ver, last), 0);
          want.push_back("val " + std::to_string(ver) + (last ? " last" : ""));
          switch (rng() % 4) {
            case 0: {
              // The sizes lie on both sides of the change in length width: 0, 1 and 255 use one
              // byte, 256 uses two and 70000 uses four.
              size_t sizes[] = {0, 1, 255, 256, 70000};
              std::string v(sizes[rng() % 5], static_cast<char>(rng()));
              enc.PutBinary(v.data(), v.size());
              want.push_back("bin " + v);
              break;
            }
            case 1:
              enc.PutDelete();
              want.push_back("del");
              break;
            case 2:
              enc.PutDeleteExact();
              want.push_back("delx " + std::to_string(ver));
              break;
            default:
              enc.PutExtFile(1, 2, 3);
              want.push_back("ext 1.2.3");
          }
        }
      }
    }
    Log log;
    ASSERT_EQ(DecodeToLog(out, &log), 0);
    ASSERT_EQ(log.ev, want);
    // A cut stream reports a prefix of the events and never reads past its end.
    for (size_t cut = 0; cut < out.size(); cut += 1 + out.size() / 7) {
      Log partial;
      std::string p = out.substr(0, cut);
      // The result is ignored because a cut can fall right after a complete column, which decodes
      // as a valid shorter stream.
      DecodeToLog(p, &partial);
      // Must hold before the comparison below, since std::equal reads as many entries of want as
      // partial has.
      ASSERT_LE(partial.ev.size(), want.size());
      EXPECT_TRUE(std::equal(partial.ev.begin(), partial.ev.end(), want.begin())) << cut;
    }
  }
}

// Mutated streams in buffers of exactly their size: under AddressSanitizer any
// read past the end stops the test.
TEST(RowColRoundTrip, MutatedStreamsStayInTheirBuffer) {
  std::mt19937 rng(3);
  std::string base;
  RowColEncoder enc;
  enc.Init(Append, &base);
  enc.PutColumn("col", 3);
  enc.PutValue(1, false);
  enc.PutBinary("abcdefgh", 8);
  enc.PutValue(2, true);
  enc.PutExtFile(1, 2, 3);
  enc.PutColumn("d", 1);
  enc.PutValue(3, true);
  enc.PutDeleteExact();
  for (int i = 0; i < 20000; i++) {
    std::string s = base;
    for (int m = 1 + rng() % 4; m > 0; m--) {
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0:
          s[at] = static_cast<char>(rng());
          break;
        case 1:
          // erase stops at the end of the string, so a count reaching past it is fine.
          s.erase(at, 1 + rng() % 3);
          break;
        default:
          s.resize(at);
      }
      // Leaves the mutation loop, because the next round would take a remainder by a size of zero.
      if (s.empty()) break;
    }
    // A std::string keeps a terminating zero after its data, which would hide a read one byte too
    // far; this block has no such spare byte unless the stream is empty.
    std::unique_ptr<char[]> exact(new char[s.size() + (s.empty() ? 1 : 0)]);
    memcpy(exact.get(), s.data(), s.size());
    Log log;
    RowColDecoder dec;
    dec.Init(&kLogCbs);
    // Neither result nor log is checked: a mutated stream may still be well formed, so only memory
    // access is judged here.
    dec.Decode(exact.get(), s.size(), &log);
  }
}

}  // namespace
}  // namespace velk::fs
