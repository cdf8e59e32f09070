// The schema cache over a scripted source: the version rule, empty schemas,
// lookups that refresh once, the serialised bytes, concurrent refreshes, and
// the error texts of failed table operations.
#include "table/schema_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace velk::fs {
namespace {

// Each cache in these tests receives a pointer to this mutex, so it has static storage and
// outlives them all.
pthread_mutex_t lockForTest = PTHREAD_MUTEX_INITIALIZER;

// Builds a successful reply that lists the families in the given order. It fills only cfattrlist;
// a test that needs sflist adds it itself.
ColumnFamilyScanResponse Schema(uint64_t version, std::vector<std::pair<int, std::string>> fams) {
  ColumnFamilyScanResponse r;
  r.set_status(0);
  r.set_version(version);
  for (const auto& [id, name] : fams) {
    SchemaFamily* f = r.add_cfattrlist()->mutable_schfamily();
    f->set_id(id);
    f->set_name(name);
  }
  return r;
}

class ScriptedSource final : public SchemaSource {
 public:
  // Counts the call before it can fail, so failed fetches count too. A non-zero err leaves resp
  // untouched, whereas a failure inside the reply is scripted through the status of next.
  int ListColumnFamily(ColumnFamilyScanResponse* resp) override {
    calls++;
    if (err != 0) return err;
    *resp = next;
    return 0;
  }
  ColumnFamilyScanResponse next;
  int err = 0;
  std::atomic<int> calls{0};
};

class SchemaCacheTest : public ::testing::Test {
 protected:
  SchemaCache cache{&lockForTest, "/t", FidMsg()};
  ScriptedSource src;
};

TEST_F(SchemaCacheTest, OnlyANewerAnswerReplacesTheCache) {
  src.next = Schema(5, {{1, "a"}, {2, "b"}});
  ASSERT_EQ(cache.UpdateSchema(&src), 0);
  std::vector<uint32_t> ids;
  cache.GetSchemaFamilyIds(&ids);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2}));

  // The family differs on purpose: had this answer been taken, the ids below would be 7 instead of
  // 1 and 2.
  src.next = Schema(5, {{7, "x"}});  // same version: nothing changes
  ASSERT_EQ(cache.UpdateSchema(&src), 0);
  src.next = Schema(4, {{8, "y"}});  // older: nothing changes
  ASSERT_EQ(cache.UpdateSchema(&src), 0);
  cache.GetSchemaFamilyIds(&ids);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(cache.schemaVersion(), 5u);

  src.next = Schema(6, {{3, "c"}});
  ASSERT_EQ(cache.UpdateSchema(&src), 0);
  // ids still holds 1 and 2 here, so getting exactly {3} shows that the call replaces the vector's
  // content rather than adding to it.
  cache.GetSchemaFamilyIds(&ids);
  EXPECT_EQ(ids, (std::vector<uint32_t>{3}));
  SchemaFamily f;
  EXPECT_EQ(cache.GetSchemaFamily(1, &f), static_cast<uint32_t>(ENOENT));
  ASSERT_EQ(cache.GetSchemaFamily(3, &f), 0u);
  EXPECT_EQ(f.name(), "c");

  // A failed fetch (or a reply status) keeps the cache.
  src.err = EACCES;
  EXPECT_EQ(cache.UpdateSchema(&src), EACCES);
  src.err = 0;
  src.next = Schema(9, {});
  // Version 9 is newer than the cached 6, so only the status can keep this answer out.
  src.next.set_status(ESTALE);
  EXPECT_EQ(cache.UpdateSchema(&src), ESTALE);
  EXPECT_EQ(cache.schemaVersion(), 6u);
  ASSERT_EQ(cache.GetSchemaFamily(3, &f), 0u);
}

TEST_F(SchemaCacheTest, LookupsRefreshOnceOnAMiss) {
  src.next = Schema(1, {{1, "default"}});
  int id = -1;
  ASSERT_EQ(cache.GetFamilyId(&src, "default", &id), 0);  // empty cache: one fetch
  EXPECT_EQ(id, 1);
  EXPECT_EQ(src.calls, 1);
  ASSERT_EQ(cache.GetFamilyId(&src, "default", &id), 0);  // a hit: no fetch
  EXPECT_EQ(src.calls, 1);

  // A family made meanwhile is found by the one refresh.
  src.next = Schema(2, {{1, "default"}, {2, "new"}});
  ASSERT_EQ(cache.GetFamilyId(&src, "new", &id), 0);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(src.calls, 2);
  std::string name;
  // The refresh made for the name "new" also filled the lookup by id, so no further fetch is
  // needed.
  ASSERT_TRUE(cache.GetFamilyName(&src, 2, &name));
  EXPECT_EQ(name, "new");
  EXPECT_EQ(src.calls, 2);

  // Unknown after the refresh, or null: ENOENT and id 0.
  EXPECT_EQ(cache.GetFamilyId(&src, "nope", &id), ENOENT);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(src.calls, 3);
  // A null name cannot match any family, so it is answered without a fetch, unlike the unknown
  // name above.
  EXPECT_EQ(cache.GetFamilyId(&src, nullptr, &id), ENOENT);
  EXPECT_EQ(src.calls, 3);
  EXPECT_FALSE(cache.GetFamilyName(&src, 99, &name));
  EXPECT_EQ(src.calls, 4);

  // An answer without families empties the tables; a lookup fetches once.
  src.next = Schema(3, {});
  ASSERT_EQ(cache.UpdateSchema(&src), 0);
  // Taken after UpdateSchema, which has itself fetched once, so that the difference below counts
  // the lookup alone.
  const int before = src.calls;
  EXPECT_EQ(cache.GetFamilyId(&src, "default", &id), ENOENT);
  EXPECT_EQ(src.calls, before + 1);
  // Starts with a stray entry to show that an empty schema clears the caller's vector.
  std::vector<uint32_t> ids{42};
  cache.GetSchemaFamilyIds(&ids);
  EXPECT_TRUE(ids.empty());
}

TEST_F(SchemaCacheTest, HostStringsComeFromTheMaker) {
  struct Maker final : HostStringMaker {
    void* NewString(const char* utf8) override {
      made = utf8;
      return &made;
    }
    std::string made;
  } maker;
  src.next = Schema(1, {{4, "fam"}});
  // The maker hands out the address of its own string, so equal pointers show that the cache
  // returns the maker's result as it is. An id still unknown after the refresh gives null.
  EXPECT_EQ(cache.GetFamilyName(&maker, &src, 4), &maker.made);
  EXPECT_EQ(maker.made, "fam");
  EXPECT_EQ(cache.GetFamilyName(&maker, &src, 5), nullptr);
}

TEST_F(SchemaCacheTest, SerialisedBytesAreTheWholeAnswer) {
  size_t len = 1;
  char* out = nullptr;
  // The type is spelled out because a plain 0 would fit both overloads, as a number and as a null
  // source pointer. len starts at 1 so that the zero must have been written by the call.
  cache.GetSerializedSchemaBytes(uint64_t{0}, &len, &out);  // not loaded
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(out, nullptr);

  src.next = Schema(7, {{1, "a"}});
  // Goes beyond what Schema fills, so the comparison below shows that the whole reply is kept and
  // not just the family list.
  src.next.add_sflist()->set_name("a");
  // Given a source, the call loads the still empty cache before it copies. The bytes are allocated
  // for the caller, who releases them with free.
  cache.GetSerializedSchemaBytes(&src, &len, &out);
  ASSERT_NE(out, nullptr);
  ColumnFamilyScanResponse back;
  ASSERT_TRUE(back.ParseFromArray(out, static_cast<int>(len)));
  EXPECT_EQ(back.SerializeAsString(), src.next.SerializeAsString());
  std::free(out);

  // Bytes are copied only for a caller older than the cached version 7: version 6 gets them, while
  // 7 and 8 get a null pointer and length 0.
  struct Case {
    uint64_t callerVersion;
    bool copied;
  } cases[] = {{6, true}, {7, false}, {8, false}};
  for (const auto& c : cases) {
    out = nullptr;
    len = 99;
    cache.GetSerializedSchemaBytes(c.callerVersion, &len, &out);
    EXPECT_EQ(out != nullptr, c.copied) << c.callerVersion;
    EXPECT_EQ(len != 0, c.copied) << c.callerVersion;
    std::free(out);
  }

  cache.Reset();
  EXPECT_FALSE(cache.schemaLoaded());
  EXPECT_EQ(cache.schemaVersion(), 0u);
  cache.GetSerializedSchemaBytes(uint64_t{0}, &len, &out);
  EXPECT_EQ(len, 0u);
}

TEST_F(SchemaCacheTest, ConcurrentRefreshesEndAtTheNewestVersion) {
  // Each thread installs answers of rising versions while others look up.
  std::vector<std::thread> th;
  for (int t = 0; t < 4; t++) {
    th.emplace_back([this, t] {
      for (int v = 1; v <= 200; v++) {
        // Thread t installs versions 4v+t, so no two answers share a version. The last round gives
        // 800 to 803, and whatever the interleaving, 803 from thread 3 must remain.
        cache.Install(Schema(static_cast<uint64_t>(v * 4 + t), {{v, "f" + std::to_string(v)}}));
        SchemaFamily f;
        // The result is ignored, since another thread may have replaced family v by now; the call
        // is there to read while others install.
        cache.GetSchemaFamily(static_cast<uint32_t>(v), &f);
      }
    });
  }
  for (auto& x : th) x.join();
  EXPECT_EQ(cache.schemaVersion(), 200u * 4 + 3);
  std::vector<uint32_t> ids;
  cache.GetSchemaFamilyIds(&ids);
  EXPECT_EQ(ids, (std::vector<uint32_t>{200}));
}

TEST(ErrorStringTest, Texts) {
  SchemaCache cache(&lockForTest, "/t", FidMsg());
  cache.Install(Schema(1, {{3, "f"}}));
  AccessResponse write;
  write.set_action(AccessResponse_Action_WRITE);
  write.set_family(3);
  write.set_qualifier("q");
  AccessResponse unknownFamily = write;
  // An id that the cache does not know leaves the name empty but keeps the colon, giving
  // "family=:q". A missing qualifier likewise leaves "family=f:".
  unknownFamily.set_family(9);
  AccessResponse append = write;
  append.set_action(AccessResponse_Action_APPEND);
  append.clear_qualifier();
  // Long enough to show that the message grows with its input instead of being cut at a fixed
  // size.
  const std::string longUser(5000, 'u');
  // Without an access record the text is just the description and the code. The code is printed as
  // passed, sign included, so -116 still finds its description. The EINVAL text is taken from the
  // C library rather than written out here.
  struct Case {
    const AccessResponse* access;
    const char* user;
    int err;
    std::string want;
  } cases[] = {
      {&write, "u", 13, "Permission denied(13), action=WRITE, user=u, family=f:q"},
      {&unknownFamily, "u", 13, "Permission denied(13), action=WRITE, user=u, family=:q"},
      {&append, "bob", 13, "Permission denied(13), action=APPEND, user=bob, family=f:"},
      {&write, longUser.c_str(), 13,
       "Permission denied(13), action=WRITE, user=" + longUser + ", family=f:q"},
      {nullptr, nullptr, -116, "Stale File handle(-116)"},
      {nullptr, nullptr, 0, "Success(0)"},
      {nullptr, nullptr, 22, std::string(strerrordesc_np(EINVAL)) + "(22)"},
      {nullptr, nullptr, 20020, "No ticket to communicate with the server(20020)"},
  };
  for (const auto& c : cases) {
    // No source is passed, so family names can come only from what the cache already holds. The
    // returned string belongs to the caller and is released with free.
    char* s = ErrorString(&cache, c.user, c.err, c.access);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), c.want);
    std::free(s);
  }
}

}  // namespace
}  // namespace velk::fs
