// Look-ups in the system's user and group database with the reentrant calls,
// their buffer doubled on ERANGE while the buffer that failed was at most 4 MiB.
#ifndef VELK_JNI_USER_DB_H_
#define VELK_JNI_USER_DB_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace velk::fs::jni {

constexpr size_t kMaxUserDbBuffer = 4u << 20;

struct UserEntry {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// 0 and the entry; ENOENT when the database has no such entry; another errno
// when the look-up fails (ERANGE when even the largest buffer was too small).
int UserByName(const char* name, UserEntry* out);
int UserByUid(uid_t uid, UserEntry* out);
int GroupByName(const char* name, gid_t* gid);
int GroupByGid(gid_t gid, std::string* name);
// The user's groups (its primary gid among them) in the database's order.
int GroupList(const char* name, gid_t primary, std::vector<gid_t>* out);

// The decimal text of an id (the name of an id without an entry).
std::string DecimalText(long long id);

// Starting buffer sizes: the system's recommendation, or 16384.
size_t UserBufferStart();
size_t GroupBufferStart();
// Replaces both starting sizes (tests: make every entry larger than the first buffer).
void SetBufferStartForTesting(size_t n);

}  // namespace velk::fs::jni

#endif  // VELK_JNI_USER_DB_H_
