// Ticket files and key files: the encoding (checked with python3-cryptography),
// the line rules and a table of malformed files with the error each gives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "security/file_key.h"
#include "security/security.h"
#include "security/security_helper.h"
#include "testutil/security.h"

namespace velk::fs {
namespace {

using testutil::Hex;
using testutil::TempDir;
using testutil::Unhex;
using testutil::WriteFile;

// Checks how ticket and key files are encoded, parsed and stored. The helpers build valid lines by
// serializing a message and encoding it; the tests put these together with damaged ones, write
// them to a temporary directory and load them into a store, then compare the return code with what
// the store holds. Most loads pass a null Security, so the stores work on their own. Encoding
// sizes its buffer by the length function and expects to fill it exactly.
std::string Encode(const std::string& bytes) {
  std::string out(
      static_cast<size_t>(Security::GetEncodedLengthForKeyFileData(static_cast<int>(bytes.size()))),
      '\0');
  int len = -1;
  EXPECT_EQ(Security::EncodeDataForWritingToKeyFile(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                    static_cast<int>(bytes.size()), out.data(),
                                                    static_cast<int>(out.size()), &len),
            0);
  EXPECT_EQ(len, static_cast<int>(out.size()));
  return out;
}

// An encoded TicketAndKey sealed under the given key type, expiring at `expiry`.
std::string TicketLine(ServerKeyType type, uint64_t expiry) {
  std::string key(32, 'S');
  TicketAndKey tk;
  const uint32_t gid = 5;
  EXPECT_EQ(Security::GenerateTicketAndKeyUsingServerKey(
                type, reinterpret_cast<const uint8_t*>(key.data()), 32, "u", 1, 1, &gid, 1, expiry,
                0, false, &tk),
            0);
  return Encode(tk.SerializeAsString());
}

// The fill character tells one key from another after loading.
std::string KeyLine(char fill) {
  Key k;
  k.set_key(std::string(32, fill));
  return Encode(k.SerializeAsString());
}

TEST(KeyFileEncodingTest, Lengths) {
  EXPECT_EQ(Encode(""), "");
  std::string one = Encode("x");
  // The envelope adds 32 bytes: 1 byte becomes 33, which is 11 full groups of three and so 44
  // characters without padding. 2 bytes become 34, which takes a twelfth group, 48 characters,
  // with two padding signs. Empty input stays empty and gets no envelope.
  EXPECT_EQ(one.size(), 44u);
  EXPECT_NE(one.back(), '=');
  std::string two = Encode("xy");
  EXPECT_EQ(two.size(), 48u);
  EXPECT_EQ(two.substr(46), "==");
  EXPECT_EQ(Security::GetDecodedLengthForKeyFileData(two.data(), 48), 2);
  EXPECT_EQ(Security::GetEncodedLengthForKeyFileData(0), 0);
  EXPECT_EQ(Security::GetEncodedLengthForKeyFileData(2), 48);
  uint8_t out[2];
  int len = -1;
  ASSERT_EQ(Security::DecodeDataFromKeyFile(two.data(), 48, out, 2, &len), 0);
  EXPECT_EQ(len, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 2), "xy");
  // One byte short of the data. The output sizes are checked on both sides, here for decoding and
  // below with 47 characters where 48 are needed.
  EXPECT_EQ(Security::DecodeDataFromKeyFile(two.data(), 48, out, 1, &len), ENOSPC);
  char small[47];
  EXPECT_EQ(Security::EncodeDataForWritingToKeyFile(reinterpret_cast<const uint8_t*>("xy"), 2,
                                                    small, 47, &len),
            ENOSPC);
  // Not Base64, or Base64 of something that is not an envelope under the file key.
  std::string bad = two;
  // An asterisk is not in the Base64 alphabet, so this fails before any envelope is looked at.
  bad[3] = '*';
  EXPECT_EQ(Security::DecodeDataFromKeyFile(bad.data(), 48, out, 2, &len), EINVAL);
  bad = two;
  // Swaps in a different letter whatever was there before, so the text remains valid Base64 and it
  // is the envelope that fails.
  bad[10] = bad[10] == 'A' ? 'B' : 'A';
  EXPECT_EQ(Security::DecodeDataFromKeyFile(bad.data(), 48, out, 2, &len), EINVAL);
}

// Python decodes our encoding with the file key and encodes text we decode.
TEST(KeyFileEncodingTest, CrossCheckWithPython) {
  // Without the variable the test is skipped, so a run that lacks it says nothing about agreement
  // with Python.
  if (std::getenv("VELK_PYTHON") == nullptr) GTEST_SKIP() << "VELK_PYTHON not set";
  const uint8_t* fk = GetKeyFileKey();
  ASSERT_NE(fk, nullptr);
  const std::string data = "ticket and key file data";
  std::string req = "key " + Hex(std::string(reinterpret_cast<const char*>(fk), 32)) + "\n";
  req += "open64 " + Encode(data) + "\n";
  req += "seal64 " + Hex(std::string(16, '\x01')) + " " + Hex(data) + "\n";
  bool ok;
  auto lines = testutil::RunAesGcmCheck(req, &ok);
  ASSERT_TRUE(ok);
  // Three lines are sent but two answers come back, as the key line only sets the key for the
  // others.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ok " + Hex(data));
  ASSERT_EQ(lines[1].substr(0, 3), "ok ");
  std::string theirs = lines[1].substr(3);
  uint8_t out[64];
  int len = -1;
  ASSERT_EQ(Security::DecodeDataFromKeyFile(theirs.data(), static_cast<int>(theirs.size()), out,
                                            sizeof out, &len),
            0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len)), data);
}

TEST(TicketFileTest, MalformedAndOddFiles) {
  const std::string t1 = TicketLine(ServerKey, 1000);
  const std::string t2 = TicketLine(ServerKey, 2000);
  TicketAndKey noTicket;
  noTicket.set_expirytime(5);
  struct Case {
    const char* name;
    std::string content;
    int rc;
    // Names the entries in the file that have to survive. Those read before a faulty line are
    // kept, while lines after it are not loaded.
    std::vector<std::string> clusters;  // stored under ServerKey afterwards
  } cases[] = {
      {"comments only", "# a\n   # b\n\t#c x\n", 0, {}},
      {"one entry, tab, extra fields, CRLF", "c1\t" + t1 + " extra\r\n", 0, {"c1"}},
      {"last line of blanks", "c1 " + t1 + "\n   ", 0, {"c1"}},
      {"name only after an entry", "c1 " + t1 + "\nc2\n", EINVAL, {"c1"}},
      {"empty line", "c1 " + t1 + "\n\nc2 " + t1 + "\n", EINVAL, {"c1"}},
      {"blank line", "   \n", EINVAL, {}},
      {"bad Base64", "c1 @@@@\n", EBADF, {}},
      {"bad envelope", "c1 " + std::string(64, 'A') + "\n", EBADF, {}},
      {"not a TicketAndKey", "c1 " + Encode("\xff\xff\xff") + "\n", EBADF, {}},
      {"no sealed ticket", "c1 " + Encode(noTicket.SerializeAsString()) + "\n", EBADF, {}},
      {"oversized line", "c1 " + std::string(70000, 'A') + "\n", E2BIG, {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("t");
    WriteFile(path, c.content);
    TicketAndKeyStore store;
    EXPECT_EQ(store.SetTicketAndKeyFile(nullptr, path.c_str()), c.rc);
    for (const auto& cl : c.clusters) EXPECT_TRUE(store.HasEntry(ServerKey, cl.c_str())) << cl;
    char name[64];
    // Entries are numbered from 0, so asking for the index equal to the expected count must find
    // nothing. With c1 alone, entry 0 exists and entry 1 gives ENOENT, which shows that nothing
    // else was stored.
    EXPECT_EQ(store.GetTicketAndKeyEntry(ServerKey, static_cast<int>(c.clusters.size()), name,
                                         sizeof name, nullptr),
              ENOENT);
  }
  TicketAndKeyStore store;
  EXPECT_EQ(store.SetTicketAndKeyFile(nullptr, dir.File("missing").c_str()), ENOENT);
}

TEST(TicketFileTest, LaterLinesReplaceAndTypesMap) {
  TempDir dir;
  const std::string path = dir.File("t");
  WriteFile(path, "c1 " + TicketLine(ServerKey, 1000) + "\nc1 " + TicketLine(ServerKey, 2000) +
                      "\nq " + TicketLine(QoxUtilKey, 3000) + "\nd " + TicketLine(CldbKey, 4000) +
                      "\n");
  TicketAndKeyStore store;
  ASSERT_EQ(store.SetTicketAndKeyFile(nullptr, path.c_str()), 0);
  TicketAndKey tk;
  ASSERT_EQ(store.GetTicketAndKeyForCluster(ServerKey, "c1", &tk), 0);
  EXPECT_EQ(tk.expirytime(), 2000u);
  ASSERT_EQ(store.GetTicketAndKeyForCluster(ServerKey, "q", &tk), 0);  // QoxUtilKey under 1
  EXPECT_EQ(tk.expirytime(), 3000u);
  // The type is mapped when the entry is stored and not when it is looked up, so the original type
  // finds nothing.
  EXPECT_EQ(store.GetTicketAndKeyForCluster(QoxUtilKey, "q", &tk), ENOENT);
  ASSERT_EQ(store.GetTicketAndKeyForCluster(CldbKey, "d", &tk), 0);

  // Adding only new clusters leaves held entries alone.
  WriteFile(path,
            "c1 " + TicketLine(ServerKey, 9000) + "\nc2 " + TicketLine(ServerKey, 9100) + "\n");
  // The last argument asks for new clusters only: c1 keeps the expiry 2000 although the file now
  // says 9000, and c2 is added with 9100.
  ASSERT_EQ(store.SetTicketAndKeyFile(nullptr, path.c_str(), true), 0);
  ASSERT_EQ(store.GetTicketAndKeyForCluster(ServerKey, "c1", &tk), 0);
  EXPECT_EQ(tk.expirytime(), 2000u);
  ASSERT_EQ(store.GetTicketAndKeyForCluster(ServerKey, "c2", &tk), 0);
  EXPECT_EQ(tk.expirytime(), 9100u);
}

// Entries whose descriptor names a key type outside 0 to 3 are skipped and never
// stored: a value this build does not know must not read as CldbKey.
TEST(TicketFileTest, EntriesOfUnknownKeyTypesAreSkipped) {
  std::string key(32, 'S');
  TicketAndKey tk;
  const uint32_t gid = 5;
  ASSERT_EQ(Security::GenerateTicketAndKeyUsingServerKey(
                ServerKey, reinterpret_cast<const uint8_t*>(key.data()), 32, "u", 1, 1, &gid, 1,
                1000, 0, false, &tk),
            0);
  const std::string sealed = tk.encryptedticket();
  // A sealed ticket starts with one byte for the length of its descriptor, followed by the
  // descriptor and the rest. The cast keeps a length of 128 or more from turning negative.
  const size_t l = static_cast<uint8_t>(sealed[0]);
  // Puts another descriptor in front of the same sealed rest and corrects the length byte. One
  // byte limits a descriptor to 255 bytes.
  auto withDescriptor = [&](const std::string& desc) {
    TicketAndKey t = tk;
    t.set_encryptedticket(std::string(1, static_cast<char>(desc.size())) + desc +
                          sealed.substr(1 + l));
    return Encode(t.SerializeAsString());
  };
  TempDir dir;
  const std::string path = dir.File("t");
  // The descriptors are protobuf bytes: 08 is the tag of field 1 as a varint and the next byte its
  // value, here 4 and 7. The third one sets the field twice, 1 and then 9; in protobuf the last
  // value counts, so it must not pass as type 1.
  WriteFile(path, "max " + withDescriptor(std::string("\x08\x04", 2)) + "\nseven " +
                      withDescriptor(std::string("\x08\x07", 2)) + "\nlast " +
                      withDescriptor(std::string("\x08\x01\x08\x09", 4)) + "\nc1 " +
                      TicketLine(ServerKey, 1000) + "\n");
  TicketAndKeyStore store;
  ASSERT_EQ(store.SetTicketAndKeyFile(nullptr, path.c_str()), 0);
  // Looks under every known type, since an unknown value mapped to a known one would turn up
  // there.
  for (int type = CldbKey; type < ServerKeyTypeMax; type++) {
    for (const char* cl : {"max", "seven", "last"}) {
      EXPECT_FALSE(store.HasEntry(type, cl)) << cl << " under " << type;
    }
  }
  // The good entry stands last, so finding it shows that skipping an entry does not end the load.
  EXPECT_TRUE(store.HasEntry(ServerKey, "c1"));
}

TEST(KeyFileTest, Files) {
  const std::string k1 = KeyLine('1');
  const std::string k2 = KeyLine('2');
  // Only the first line that is not a comment is read, so the second key is ignored. Unlike in a
  // ticket file, an empty line is no error here: it counts as the key line and gives an empty key.
  // Comments may be longer than a key line, as 400 characters pass while a 300 character line
  // gives E2BIG.
  struct Case {
    const char* name;
    std::string content;
    int rc;
    int stored;  // 0: nothing, 1: '1' key, 2: empty key
  } cases[] = {
      {"comment, key, more lines", "# k\n" + k1 + " rest\n" + k2 + "\n", 0, 1},
      {"long comment line", "#" + std::string(400, 'c') + "\n" + k1 + "\n", 0, 1},
      {"empty line is the key line", "# k\n\n" + k1 + "\n", 0, 2},
      {"comments only", "# a\n  # b\n  ", 0, 0},
      {"oversized line", std::string(300, 'A') + "\n", E2BIG, 0},
      {"bad Base64", "!!!!\n", EBADF, 0},
      {"bad envelope", std::string(88, 'A') + "\n", EBADF, 0},
      {"not a Key", Encode("\xff\xff") + "\n", EBADF, 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir.File("k"), c.content);
    KeyStore store;
    EXPECT_EQ(store.SetKeyFile(nullptr, CldbKey, dir.File("k").c_str()), c.rc);
    Key out;
    int rc = store.GetKey(CldbKey, &out);
    if (c.stored == 0) {
      // With no key line or a faulty one the type has no entry at all, which differs from the
      // empty key stored for an empty line.
      EXPECT_EQ(rc, ENOENT);
    } else {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(out.key(), c.stored == 1 ? std::string(32, '1') : "");
    }
  }
  KeyStore store;
  EXPECT_EQ(store.SetKeyFile(nullptr, CldbKey, dir.File("missing").c_str()), ENOENT);
}

TEST(TicketFileTest, ServerTicketFileLocation) {
  setenv("VELK_HOME", "/srv/velk", 1);
  EXPECT_EQ(SecurityHelper::GetServerTicketFileLocation(), "/srv/velk/conf/velkserverticket");
  char buf[64];
  EXPECT_EQ(SecurityHelper::GetServerTicketFileLocation(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/srv/velk/conf/velkserverticket");
  // The path has 31 characters and needs a 32nd byte for the terminator, so this buffer is one
  // byte short.
  EXPECT_EQ(SecurityHelper::GetServerTicketFileLocation(buf, 31), ENAMETOOLONG);
  // The location is worked out anew on each call, so clearing the variable takes effect at once
  // and the built-in home is used.
  unsetenv("VELK_HOME");
  EXPECT_EQ(SecurityHelper::GetServerTicketFileLocation(), "/opt/velk/conf/velkserverticket");
}

}  // namespace
}  // namespace velk::fs
