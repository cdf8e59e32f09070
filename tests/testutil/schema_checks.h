// Helpers of the schema tests: hex, the receiving side's parse, and case tables
// whose wire bytes are checked against protoc (testutil/protoc.h).
#ifndef VELK_TESTS_TESTUTIL_SCHEMA_CHECKS_H_
#define VELK_TESTS_TESTUTIL_SCHEMA_CHECKS_H_

#include <google/protobuf/message_lite.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testutil/protoc.h"

namespace velk::testutil {

// "08 05 ..." to bytes; white space between the digits is ignored. Anything
// else, or an odd number of digits, is a fault of the test and fails it.
inline std::string FromHex(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      if (c != ' ' && c != '\n' && c != '\t')
        ADD_FAILURE() << "not a hex digit in \"" << hex << '"';
      continue;
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  if (hi >= 0) ADD_FAILURE() << "odd number of hex digits in \"" << hex << '"';
  return out;
}

// Bytes to "08 05 ...", for comparisons that show where bytes differ.
inline std::string ToHex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The receiving side's parse: partial parse plus initialisation check, silent on failure.
inline bool CheckedParse(google::protobuf::MessageLite* m, const std::string& bytes) {
  return m->ParsePartialFromString(bytes) && m->IsInitialized();
}

template <class M>
std::optional<M> Parse(const std::string& bytes) {
  M m;
  if (!CheckedParse(&m, bytes)) return std::nullopt;
  return m;
}

// For checks on messages that must parse: a failed parse is reported, and an
// empty message stands in so that the check goes on.
template <class M>
M MustParse(const std::string& bytes) {
  std::optional<M> m = Parse<M>(bytes);
  EXPECT_TRUE(m.has_value()) << M().GetTypeName() << " failed to parse";
  return m.value_or(M());
}

// A property of the schema that must hold.
struct Check {
  const char* what;
  std::function<bool()> holds;
};

// Our bytes of a message, checked two ways against protoc: `--encode` of its
// text form must give them, and `--decode_raw` of them must print `raw`, the
// field numbers and wire types written from the schema.
struct RawWireCase {
  const char* file;           // under proto/
  const char* type;           // full name
  std::string ours;           // serialized by our generated code
  const char* text;           // the same message in protoc's text form
  const char* raw;            // protoc --decode_raw of it
  std::string expected = "";  // hand-written bytes, or empty where the text form suffices
};

inline void Expect(const std::vector<Check>& checks, const std::vector<RawWireCase>& wires) {
  for (const Check& c : checks) EXPECT_TRUE(c.holds()) << c.what;
  for (const RawWireCase& w : wires) {
    if (!w.expected.empty()) {
      EXPECT_EQ(w.ours, w.expected) << w.type;
    }
    bool ok = false;
    EXPECT_EQ(ProtocEncode(w.type, w.file, w.text, &ok), w.ours) << w.type;
    EXPECT_TRUE(ok) << w.type;
    EXPECT_EQ(RunProtoc("--decode_raw", "", w.ours, &ok), w.raw) << w.type;
    EXPECT_TRUE(ok) << w.type;
  }
}

// Our bytes of a message against protoc's `--encode` of its text form and
// against the bytes worked out by hand.
struct GoldenWireCase {
  const char* name;
  const char* type;    // full name, for protoc
  const char* file;    // under proto/
  const char* text;    // the same message in text format
  const char* golden;  // expected bytes in hex
  std::function<std::string()> ours;
};

inline void ExpectGoldenWire(const std::vector<GoldenWireCase>& cases) {
  for (const GoldenWireCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ours = c.ours();
    bool ok = false;
    const std::string theirs = ProtocEncode(c.type, c.file, c.text, &ok);
    EXPECT_TRUE(ok) << "protoc --encode failed";
    EXPECT_EQ(ToHex(ours), ToHex(theirs));
    EXPECT_EQ(ToHex(ours), ToHex(FromHex(c.golden)));
  }
}

// Bytes that parse in part, and whether the message they give is complete
// (all its required fields, also inside sub-messages, present); `check`, where
// set, looks at what was read.
struct CompletenessCase {
  std::string name;
  std::function<google::protobuf::MessageLite*()> make;
  std::string hex;  // bytes to parse
  bool complete;
  std::function<void(const google::protobuf::MessageLite&)> check = nullptr;
};

inline void ExpectCompleteness(const std::vector<CompletenessCase>& cases) {
  for (const CompletenessCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<google::protobuf::MessageLite> m(c.make());
    if (!m->ParsePartialFromString(FromHex(c.hex))) {
      ADD_FAILURE() << "the bytes do not parse";
      continue;
    }
    EXPECT_EQ(m->IsInitialized(), c.complete);
    if (c.check) c.check(*m);
  }
}

}  // namespace velk::testutil

#endif  // VELK_TESTS_TESTUTIL_SCHEMA_CHECKS_H_
