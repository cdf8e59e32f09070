/*
 * Checks the process-wide settings the client takes at start: pool size, RPC timeout, trace level,
 * the values handed to hadoop_common_init and the cache expiry read from the environment. The
 * tests set a value and then read back the global or getter it ends up in. These globals outlive a
 * test, so what one test leaves behind is what the next one starts from. For that reason the
 * timeout, the client trace level and the expiry are set again at the end of the tests that change
 * them.
 */
#include "client/client_init.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "client/cldb_client.h"
#include "common/trace.h"
#include "rpc/client.h"

namespace velk::fs {
namespace {

TEST(ClientInit, PoolSizeRounding) {
  // Zero stays zero, 1 and 511 go up to 512, and exact multiples stay as they are. A negative
  // count gives 512.
  struct {
    int32_t in, out;
  } cases[] = {{0, 0}, {1, 512}, {511, 512}, {512, 512}, {4096, 4096}, {-1, 512}};
  for (auto c : cases) EXPECT_EQ(PoolPagesFor(c.in), c.out) << c.in;
}

// The accepted values fit timeout / 3 - 1 in whole numbers: 300 gives 99, 30 gives 9 and 904 gives
// 300.
TEST(ClientInit, RpcTimeoutMapsToThePerCallTimeout) {
  ASSERT_EQ(SetRpcTimeout(300), 0);
  EXPECT_EQ(rpc::CallTimeoutSeconds(), 99);
  errno = 0;
  EXPECT_EQ(SetRpcTimeout(29), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(rpc::CallTimeoutSeconds(), 99);
  EXPECT_EQ(SetRpcTimeout(30), 0);
  EXPECT_EQ(rpc::CallTimeoutSeconds(), 9);
  EXPECT_EQ(SetRpcTimeout(904), 0);
  EXPECT_EQ(rpc::CallTimeoutSeconds(), 300);
  // A value that is too large fails without touching errno, while one that is too small sets
  // EINVAL. Both leave the earlier per-call timeout in force.
  errno = 0;
  EXPECT_EQ(SetRpcTimeout(905), -1);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(rpc::CallTimeoutSeconds(), 300);
  SetRpcTimeout(300);
}

TEST(ClientInit, TraceLevelNames) {
  struct {
    const char* name;
    int level;
  } cases[] = {{"debug", 4}, {"Default", 5}, {"FATAL", 0}, {"Warn", 2}, {"verbose", -1}, {"", -1}};
  for (auto c : cases) EXPECT_EQ(TraceLevelFromName(c.name), c.level) << c.name;
  EXPECT_EQ(TraceLevelFromName(nullptr), -1);

  uint8_t before = ModuleInfo[Module::Client].level.load();
  EXPECT_FALSE(SetClientTraceLevel("loud"));
  EXPECT_EQ(ModuleInfo[Module::Client].level.load(), before);
  ASSERT_TRUE(SetClientTraceLevel("debug"));
  // One call sets the level of all these modules, not just Client; FSCK is outside the group.
  for (int m : {34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 49, 50}) {
    EXPECT_EQ(ModuleInfo[m].level.load(), 4) << m;
  }
  EXPECT_NE(ModuleInfo[Module::FSCK].level.load(), 4);
  EXPECT_EQ(GT.Buffer(0)->mode(), GTraceMode::CONTINUOUS);
  SetClientTraceLevel("error");
  GT.SetMode(GTraceMode::DEFAULT);
}

TEST(ClientInit, HostSettings) {
  ASSERT_EQ(hadoop_common_init(nullptr, 0, nullptr, false, true, 0, 30, 64, 5, 65536, 250, 16, 3),
            0);
  EXPECT_EQ(rpc::CallTimeoutSeconds(), 99);  // 30 keeps the default
  EXPECT_EQ(PUT_BUFFER_MEMORY_THRESHOLD, 67108864u);
  EXPECT_EQ(PUT_BUFFER_PERIODIC_FLUSH_INTERVAL, 5);
  EXPECT_EQ(TARGET_PUTBUFFER_SIZE, 65536);
  EXPECT_EQ(slowOpsTraceThreshold, 250);
  EXPECT_EQ(BLQueueSizeMB, 16 << 20);
  EXPECT_EQ(BLflags, 3);
  EXPECT_TRUE(configuredLocalIO.load());

  // A bulk-load queue whose byte count does not fit 32 bits is refused; zeros keep settings.
  ASSERT_EQ(hadoop_common_init(nullptr, 0, nullptr, true, false, 0, 31, 0, 0, 0, 0, 2048, 0), 0);
  // The call still returns 0. 2048 << 20 is 2147483648, one more than a signed 32-bit value holds,
  // while 2047 << 20 is 2146435072 and fits.
  EXPECT_EQ(BLQueueSizeMB, 16 << 20);
  EXPECT_EQ(PUT_BUFFER_MEMORY_THRESHOLD, 67108864u);
  EXPECT_EQ(rpc::CallTimeoutSeconds(), 9);
  EXPECT_FALSE(configuredLocalIO.load());
  EXPECT_FALSE(aggregateWrites.load());
  ASSERT_EQ(hadoop_common_init(nullptr, 0, nullptr, false, true, 0, 0, 0, 0, 0, 0, 2047, 0), 0);
  EXPECT_EQ(BLQueueSizeMB, 2047 << 20);
  EXPECT_FALSE(configuredLocalIO.load());  // never switched back on
  SetRpcTimeout(300);
}

TEST(ClientInit, ContainerCacheExpiryFromTheEnvironment) {
  uint32_t before = ExpireCidCacheInSecs();
  unsetenv("VELK_CIDCACHE_EXPIRE_SECS");
  ASSERT_EQ(hadoop_common_init(nullptr, 0, nullptr, false, true, 0, 0, 0, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(ExpireCidCacheInSecs(), before);
  struct {
    const char* value;
    // Leading digits count and the rest is dropped, so "12abc" gives 12 and "abc" gives 0.
    uint32_t secs;
  } cases[] = {{"0", 0}, {"600", 600}, {"12abc", 12}, {"abc", 0}};
  for (auto c : cases) {
    setenv("VELK_CIDCACHE_EXPIRE_SECS", c.value, 1);
    ASSERT_EQ(hadoop_common_init(nullptr, 0, nullptr, false, true, 0, 0, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(ExpireCidCacheInSecs(), c.secs) << c.value;
  }
  unsetenv("VELK_CIDCACHE_EXPIRE_SECS");
  SetExpireCidCacheInSecs(before);
}

}  // namespace
}  // namespace velk::fs
