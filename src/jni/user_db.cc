/*
 * Answers name-to-id and id-to-name questions with the reentrant database calls and copies the
 * results into memory the caller owns. A single-entry look-up takes its starting size from a
 * cached value and hands WithBuffer a lambda, which is run again with a larger buffer while the
 * system answers ERANGE. GroupList works apart from this and sizes its vector from the count that
 * getgrouplist reports. Results are errno values with 0 for success, and the single-entry look-ups
 * write their output only then.
 */
#include "jni/user_db.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace velk::fs::jni {

namespace {

size_t StartSize(std::atomic<size_t>* cached, int name) {
  // Zero means not asked yet. Threads that race here at worst repeat the sysconf call, so relaxed
  // order is enough.
  size_t n = cached->load(std::memory_order_relaxed);
  if (n == 0) {
    long s = sysconf(name);
    n = s > 0 ? static_cast<size_t>(s) : 16384;
    cached->store(n, std::memory_order_relaxed);
  }
  return n;
}

std::atomic<size_t> g_userBufSize{0};
std::atomic<size_t> g_groupBufSize{0};

// Runs look(buf, size) -> errno with a growing buffer.
template <class F>
int WithBuffer(size_t start, F look) {
  std::vector<char> buf(start);
  for (;;) {
    int rc = look(buf.data(), buf.size());
    if (rc != ERANGE) return rc;
    // The size tested is the one that just failed, so 4 MiB is still doubled: from 16384 the sizes
    // run 32768, 65536 and so on to 8 MiB, after which ERANGE is returned.
    if (buf.size() > kMaxUserDbBuffer) return ERANGE;
    buf.resize(buf.size() * 2);
  }
}

int Pw(int rc, passwd* res, UserEntry* out) {
  if (rc != 0) return rc;
  // The reentrant calls report a missing entry as 0 with a null result. The strings of a found
  // entry lie in WithBuffer's buffer, so they must be copied before the lambda returns.
  if (res == nullptr) return ENOENT;
  out->name = res->pw_name;
  out->uid = res->pw_uid;
  out->gid = res->pw_gid;
  return 0;
}

}  // namespace

std::string DecimalText(long long id) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%lld", id);
  return buf;
}

size_t UserBufferStart() { return StartSize(&g_userBufSize, _SC_GETPW_R_SIZE_MAX); }
size_t GroupBufferStart() { return StartSize(&g_groupBufSize, _SC_GETGR_R_SIZE_MAX); }

void SetBufferStartForTesting(size_t n) {
  // Storing 0 makes the next look-up ask sysconf again.
  g_userBufSize.store(n);
  g_groupBufSize.store(n);
}

int UserByName(const char* name, UserEntry* out) {
  return WithBuffer(UserBufferStart(), [&](char* b, size_t n) {
    passwd pw{};
    passwd* res = nullptr;
    const int rc = getpwnam_r(name, &pw, b, n, &res);
    return Pw(rc, res, out);
  });
}

int UserByUid(uid_t uid, UserEntry* out) {
  return WithBuffer(UserBufferStart(), [&](char* b, size_t n) {
    passwd pw{};
    passwd* res = nullptr;
    const int rc = getpwuid_r(uid, &pw, b, n, &res);
    return Pw(rc, res, out);
  });
}

int GroupByName(const char* name, gid_t* gid) {
  return WithBuffer(GroupBufferStart(), [&](char* b, size_t n) {
    group g{};
    group* res = nullptr;
    int rc = getgrnam_r(name, &g, b, n, &res);
    if (rc != 0) return rc;
    if (res == nullptr) return ENOENT;
    *gid = res->gr_gid;
    return 0;
  });
}

int GroupByGid(gid_t gid, std::string* name) {
  return WithBuffer(GroupBufferStart(), [&](char* b, size_t n) {
    group g{};
    group* res = nullptr;
    int rc = getgrgid_r(gid, &g, b, n, &res);
    if (rc != 0) return rc;
    if (res == nullptr) return ENOENT;
    *name = res->gr_name;
    return 0;
  });
}

int GroupList(const char* name, gid_t primary, std::vector<gid_t>* out) {
  int n = 0;
  getgrouplist(name, primary, nullptr, &n);
  // The count can grow between the two calls; ask again with the new count.
  for (int tries = 0; tries < 4; tries++) {
    if (n <= 0) n = 1;
    out->assign(static_cast<size_t>(n), 0);
    // got goes in as the room available and comes back as the number stored or, when that was too
    // small, the number needed.
    int got = n;
    if (getgrouplist(name, primary, out->data(), &got) >= 0) {
      out->resize(static_cast<size_t>(got));
      return 0;
    }
    n = got;
  }
  return EIO;
}

}  // namespace velk::fs::jni
