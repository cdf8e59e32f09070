/*
 * Decides which user and groups a request is sent under, and whether this process may act for
 * other users. The process identity is an immutable record that InitCreds and
 * SetIdentityFromTicket build and publish whole; a thread may set a user of its own on top of it.
 * AddCredentials picks between a named user, the thread's user and the process identity. The name
 * and id lookups share a growing buffer whose size is remembered for the next call.
 * ImpersonationGate consults the allow list on disk and caches the answer in process-wide flags.
 */
#include "client/identity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/clock.h"
#include "common/trace.h"

namespace velk::fs {

namespace {
constexpr uint16_t kFile = FileId::ClientIdentity;
}

// Starting buffer sizes of the lookups. RaiseSize lifts them to what a lookup needed, so later
// calls need not grow again from the start.
std::atomic<int32_t> UserBufferSize{1024};
std::atomic<int32_t> GroupBufferSize{1024};
std::mutex clientInitMutex;

namespace {

constexpr int kLookupLimit = 4194303;  // the last buffer tried is 2 MiB
constexpr int64_t kRecheckSeconds = 300;

// The published identity, copied and replaced under its mutex. (The
// std::atomic<std::shared_ptr> of libstdc++ 12 releases its inner lock after a
// load with relaxed order, which leaves the load unordered with the next
// store: a data race that ThreadSanitizer reports.)
std::mutex g_identityMu;
// Readers hold a shared_ptr to a const record, so a request sees one consistent set of ids even if
// a new identity is published meanwhile.
std::shared_ptr<const ProcessIdentity> g_identity =
    std::make_shared<const ProcessIdentity>();  // guarded by g_identityMu
std::atomic<bool> g_impersonationEnabled{false};
std::atomic<int64_t> g_lastImpersonationCheck{0};

// Null means that the thread has no user of its own and requests go out as the process.
thread_local std::unique_ptr<CurrentUserInfo> t_user;

const char* ErrText(int e) { return strerror(e); }

// The first test avoids the lock in the usual case; the second is needed because another thread
// may have raised the size in between. clientInitMutex is not recursive, so a caller that already
// holds it must pass takeLock false.
void RaiseSize(std::atomic<int32_t>& size, int32_t used, bool takeLock) {
  if (used <= size.load(std::memory_order_relaxed)) return;
  std::unique_lock<std::mutex> l(clientInitMutex, std::defer_lock);
  if (takeLock) l.lock();
  if (used > size.load(std::memory_order_relaxed)) size.store(used, std::memory_order_relaxed);
}

// Runs a re-entrant lookup with a growing buffer. fn(buf, size) returns the
// lookup's result code (0 found or not found, ERANGE too small, else an error)
// and sets *found. Returns the code and leaves the last buffer in buf.
template <class Fn>
int GrowingLookup(std::atomic<int32_t>& startSize, std::vector<char>* buf, bool* found,
                  bool* tooLarge, Fn fn) {
  int size = startSize.load(std::memory_order_relaxed);
  // The floor keeps the doubling going: a size of 0 would stay 0 for ever.
  if (size < 16) size = 16;
  *tooLarge = false;
  for (;;) {
    // The lookup puts its strings into this buffer and its result points at them. That is why the
    // caller owns buf and must keep it as long as it uses the result.
    buf->assign(static_cast<size_t>(size), 0);
    int rc = fn(buf->data(), static_cast<size_t>(size), found);
    if (rc != ERANGE) return rc;
    // From 1024 the sizes double up to 2097152. Doubling once more gives 4194304, one above the
    // limit, so the search ends with ERANGE.
    if (size * 2 > kLookupLimit) {
      *tooLarge = true;
      return rc;
    }
    size *= 2;
  }
}

}  // namespace

std::shared_ptr<const ProcessIdentity> CurrentIdentity() {
  std::lock_guard<std::mutex> l(g_identityMu);
  return g_identity;
}

// Ignoring null keeps g_identity non-null, which lets callers of CurrentIdentity use the result
// unchecked.
void PublishIdentity(std::shared_ptr<const ProcessIdentity> id) {
  if (!id) return;
  {
    std::lock_guard<std::mutex> l(g_identityMu);
    g_identity.swap(id);
  }
  // id now holds the previous identity, released outside the lock.
}

// Makes sure egid is in the list. If it is there, the order is left alone, even when it is not
// first. If not, it takes the front and the former first group moves to the end: {10, 20} with
// egid 30 becomes {30, 20, 10}.
std::vector<uint32_t> ArrangeGroups(std::vector<uint32_t> groups, uint32_t egid) {
  for (uint32_t g : groups) {
    VELK_GTRACE(Client, Debug, "Added gid %lld", static_cast<int64_t>(g));
    if (g == egid) {
      VELK_GTRACE(Client, Debug, "effective gid %lld found in the group list",
                  static_cast<int64_t>(egid));
      return groups;
    }
  }
  VELK_GTRACE(Client, Debug, "effective gid not found - adding");
  if (groups.empty()) {
    groups.push_back(egid);
  } else {
    groups.push_back(groups.front());
    groups.front() = egid;
  }
  return groups;
}

// Asks for the number of groups, then for the groups. A failure of either call returns -1 before
// anything is published, so the former identity stays in force.
int InitCreds() {
  int n = getgroups(0, nullptr);
  if (n < 0) {
    int e = errno;
    VELK_GTRACE(Client, Err, "Failed to get group information %s(%lld)", ErrText(e),
                static_cast<int64_t>(e));
    return -1;
  }
  VELK_GTRACE(Client, Debug, "InitCreds: number of groups = %lld", static_cast<int64_t>(n));
  // One element more than needed, so the vector has storage even for a process without
  // supplementary groups.
  std::vector<gid_t> raw(static_cast<size_t>(n) + 1);
  int got = getgroups(n, raw.data());
  if (got < 0) {
    int e = errno;
    VELK_GTRACE(Client, Err, "Failed to get group information %s(%lld)", ErrText(e),
                static_cast<int64_t>(e));
    return -1;
  }
  auto id = std::make_shared<ProcessIdentity>();
  id->uid = getuid();
  id->gid = getgid();
  id->euid = geteuid();
  id->egid = getegid();
  VELK_GTRACE(Client, Debug, "InitCreds: default user ID = %llu", static_cast<uint64_t>(id->uid));
  // Only the `got` entries the second call returned are used, not the spare one.
  id->gids = ArrangeGroups(std::vector<uint32_t>(raw.begin(), raw.begin() + got), id->egid);
  PublishIdentity(std::move(id));
  return 0;
}

void SetIdentityFromTicket(uint32_t uid, const std::vector<uint32_t>& gids) {
  // Works on a copy, because the published record is shared with readers and must not change under
  // them.
  auto id = std::make_shared<ProcessIdentity>(*CurrentIdentity());
  if (!gids.empty()) {
    // The first group of the list becomes both the real and the effective group.
    id->gid = id->egid = gids.front();
    id->gids = gids;
  } else {
    int e = errno;
    VELK_GTRACE(Client, Err, "Failed to get groups Info Info %s(%lld)", ErrText(e),
                static_cast<int64_t>(e));
  }
  id->uid = id->euid = uid;
  VELK_GTRACE(Client, Debug, "Default uid set to secure uid = %llu", static_cast<uint64_t>(uid));
  PublishIdentity(std::move(id));
}

// ---- the thread's own user ----

void SetThreadLocalUserInfo(uint32_t userID, const uint32_t* groupIDList, int numGroups) {
  // The record is made once per thread and then updated in place, so a pointer from
  // ThreadLocalUser shows the new values after this call.
  if (!t_user) t_user = std::make_unique<CurrentUserInfo>();
  t_user->userID = userID;
  // The ids are copied, so the caller's array may go away. A null list or a count of 0 or less
  // leaves the user without groups.
  if (numGroups > 0 && groupIDList != nullptr) {
    t_user->groupIDList.assign(groupIDList, groupIDList + numGroups);
  } else {
    t_user->groupIDList.clear();
  }
  VELK_GTRACE(Client, Debug,
              "SetThreadLocalUserInfo: set user ID to %lld, group ID[0] to %lld in thread memory "
              "at %p",
              static_cast<int64_t>(userID),
              static_cast<int64_t>(t_user->groupIDList.empty() ? -1 : t_user->groupIDList[0]),
              static_cast<const void*>(t_user.get()));
}

// Gives the thread the process's uid, which AddCredentials treats like having no thread user, as
// long as the process identity keeps that uid.
void SetThreadLocalDefaultUserInfo() {
  auto id = CurrentIdentity();
  VELK_GTRACE(Client, Debug, "SetThreadLocalDefaultUserInfo: setting default user ID of %lld",
              static_cast<int64_t>(id->uid));
  SetThreadLocalUserInfo(id->uid, id->gids.data(), static_cast<int>(id->gids.size()));
}

// Pairs with RestoreThreadLocalUserInfo around a change of user. uid is compared with the thread's
// present user: if equal, the groups are not copied, since the restore leaves the list alone when
// the user is the same. With user 500 set, saving for 600 keeps 500's groups.
std::unique_ptr<CurrentUserInfo> SaveThreadLocalUserInfo(uint32_t uid) {
  if (!t_user) return nullptr;
  auto saved = std::make_unique<CurrentUserInfo>();
  saved->userID = t_user->userID;
  if (uid != t_user->userID) saved->groupIDList = t_user->groupIDList;
  return saved;
}

void RestoreThreadLocalUserInfo(std::unique_ptr<CurrentUserInfo> saved) {
  // Null is what the save returns for a thread without a user, so restoring it removes the one set
  // since.
  if (!saved) {
    t_user.reset();
    return;
  }
  if (!t_user) {
    t_user = std::move(saved);
    return;
  }
  // An equal id means the saved record may lack its groups, so the thread's present list is kept.
  if (saved->userID != t_user->userID) {
    t_user->userID = saved->userID;
    t_user->groupIDList = std::move(saved->groupIDList);
  }
}

// The thread keeps ownership. The pointer ends with the thread or with a restore that drops the
// record, so it must not be stored or passed to another thread.
const CurrentUserInfo* ThreadLocalUser() { return t_user.get(); }

// ---- credentials of a request ----

int AddCredentials(CredentialsMsg* c, const char* userNameIn, SetattrMsg* sattr) {
  // A given name comes first, then a thread user that differs from the process, then the process
  // identity. Clearing first means that a failed name lookup returns -1 with empty credentials,
  // not those of an earlier request.
  c->Clear();
  if (userNameIn != nullptr) {
    VELK_GTRACE(Client, Debug, "AddCredentials: entered with user name %s", userNameIn);
    std::vector<char> buf(static_cast<size_t>(UserBufferSize.load(std::memory_order_relaxed)));
    passwd pw;
    passwd* res = nullptr;
    int rc = getpwnam_r(userNameIn, &pw, buf.data(), buf.size(), &res);
    // getpwnam_r reports an unknown user as code 0 with a null result, so both must be tested.
    if (rc != 0 || res == nullptr) {
      VELK_GTRACE(Client, Err, "GetUid failed, could not get userinfo for user %s, error %lld",
                  userNameIn, static_cast<int64_t>(rc));
      return -1;
    }
    VELK_GTRACE(Client, Debug, "AddCredentials: Setting user %s ID as %lld in credentials",
                userNameIn, static_cast<int64_t>(pw.pw_uid));
    c->set_uid(pw.pw_uid);
    // The first call has room for one group. For a user in three groups it returns -1 and sets n
    // to 3, and the second call then gets a list of that size.
    int n = 1;
    std::vector<gid_t> groups(1);
    int r = getgrouplist(userNameIn, pw.pw_gid, groups.data(), &n);
    if (r < 0 && n >= 2) {
      groups.resize(static_cast<size_t>(n));
      r = getgrouplist(userNameIn, pw.pw_gid, groups.data(), &n);
    }
    if (r < 0) {
      VELK_GTRACE(Client, Err, "Failed to get group information for user %s, Error: %s", userNameIn,
                  ErrText(errno));
      n = 0;
    }
    if (r >= 0 && n >= 2) {
      VELK_GTRACE(Client, Debug, "Adding groups for user %s, numGroups: %lld", userNameIn,
                  static_cast<int64_t>(n));
      // The list from getgrouplist already contains the primary group, so it is not added
      // separately.
      for (int i = 0; i < n; i++) c->add_gids(groups[static_cast<size_t>(i)]);
    } else {
      // Reached with a single group and also when the list could not be read: the request then
      // carries the primary group alone.
      c->add_gids(pw.pw_gid);
    }
    // sattr is optional. When given, it gets the same user as the credentials, as the owner to
    // set.
    if (sattr != nullptr) {
      sattr->set_uid(pw.pw_uid);
      sattr->set_gid(pw.pw_gid);
    }
    return 0;
  }
  auto id = CurrentIdentity();
  const CurrentUserInfo* tu = t_user.get();
  // A thread user with the process's uid does not count, so its own group list is not sent and the
  // process's groups are used.
  if (tu != nullptr && tu->userID != id->uid) {
    // A thread user without groups sends none and gives new objects the
    // process's group as their owner group.
    uint32_t ownerGid = tu->groupIDList.empty() ? id->gid : tu->groupIDList.front();
    VELK_GTRACE(Client, Debug,
                "AddCredentials: Setting user ID as %lld and group ID as %lld in credentials from "
                "thread storage at %p in thread %lld",
                static_cast<int64_t>(tu->userID), static_cast<int64_t>(ownerGid),
                static_cast<const void*>(tu), static_cast<int64_t>(TraceThreadId()));
    c->set_uid(tu->userID);
    for (uint32_t g : tu->groupIDList) c->add_gids(g);
    if (sattr != nullptr) {
      sattr->set_uid(tu->userID);
      sattr->set_gid(ownerGid);
    }
    return 0;
  }
  // The real uid and gid are sent, not the effective ones; egid still takes part through the group
  // list.
  c->set_uid(id->uid);
  for (uint32_t g : id->gids) c->add_gids(g);
  if (sattr != nullptr) {
    sattr->set_uid(id->uid);
    sattr->set_gid(id->gid);
  }
  return 0;
}

// ---- name and id lookups ----

std::string GetUserName(int32_t uid) {
  std::vector<char> buf;
  bool found = false, tooLarge = false;
  passwd pw;
  GrowingLookup(UserBufferSize, &buf, &found, &tooLarge, [&](char* b, size_t n, bool* f) {
    passwd* res = nullptr;
    int rc = getpwuid_r(static_cast<uid_t>(uid), &pw, b, n, &res);
    *f = rc == 0 && res != nullptr;
    return rc;
  });
  // The last size tried is kept whether or not the user was found.
  RaiseSize(UserBufferSize, static_cast<int32_t>(buf.size()), true);
  // pw_name points into buf, and the conversion to std::string copies it before buf is destroyed.
  if (found && !tooLarge) return pw.pw_name;
  return std::to_string(uid);
}

// Works like GetUserName with the group's own buffer size. A group record includes its member
// names, so large groups are what makes this buffer grow.
std::string GetGroupName(int32_t gid) {
  std::vector<char> buf;
  bool found = false, tooLarge = false;
  group gr;
  GrowingLookup(GroupBufferSize, &buf, &found, &tooLarge, [&](char* b, size_t n, bool* f) {
    group* res = nullptr;
    int rc = getgrgid_r(static_cast<gid_t>(gid), &gr, b, n, &res);
    *f = rc == 0 && res != nullptr;
    return rc;
  });
  RaiseSize(GroupBufferSize, static_cast<int32_t>(buf.size()), true);
  if (found && !tooLarge) return gr.gr_name;
  return std::to_string(gid);
}

// Returns 0, ERANGE when even the largest buffer was too small, EINVAL for an unknown name, or the
// lookup's own error. *uid is written only on success.
int GetUid(const char* username, int32_t* uid) {
  std::vector<char> buf;
  bool found = false, tooLarge = false;
  passwd pw;
  int rc = GrowingLookup(UserBufferSize, &buf, &found, &tooLarge, [&](char* b, size_t n, bool* f) {
    passwd* res = nullptr;
    int r = getpwnam_r(username, &pw, b, n, &res);
    *f = r == 0 && res != nullptr;
    return r;
  });
  // Passing false means this function does not take clientInitMutex, so it can be called while
  // that is held.
  RaiseSize(UserBufferSize, static_cast<int32_t>(buf.size()), false);
  if (tooLarge) return ERANGE;
  if (rc == 0 && found) {
    *uid = static_cast<int32_t>(pw.pw_uid);
    return 0;
  }
  // Code 0 without a record means that the name does not exist; it is turned into EINVAL so that
  // the caller cannot take it for success.
  int err = rc == 0 ? EINVAL : rc;
  VELK_GTRACE(Client, Err, "GetUid failed, could not get userinfo for user %s, error: %s(%lld)",
              username, ErrText(err), static_cast<int64_t>(err));
  return err;
}

// Same results as GetUid. `locked` says that the caller already holds clientInitMutex; true
// without holding it would let RaiseSize test and store unguarded.
int GetGid(const char* groupname, int32_t* gid, bool locked) {
  std::vector<char> buf;
  bool found = false, tooLarge = false;
  group gr;
  int rc = GrowingLookup(GroupBufferSize, &buf, &found, &tooLarge, [&](char* b, size_t n, bool* f) {
    group* res = nullptr;
    int r = getgrnam_r(groupname, &gr, b, n, &res);
    *f = r == 0 && res != nullptr;
    return r;
  });
  RaiseSize(GroupBufferSize, static_cast<int32_t>(buf.size()), !locked);
  if (tooLarge) return ERANGE;
  if (rc == 0 && found) {
    *gid = static_cast<int32_t>(gr.gr_gid);
    return 0;
  }
  int err = rc == 0 ? EINVAL : rc;
  VELK_GTRACE(Client, Err, "GetGid failed, could not get groupinfo for group %s, error: %s(%lld)",
              groupname, ErrText(err), static_cast<int64_t>(err));
  return err;
}

// ---- impersonation ----

bool ImpersonationEnabled() { return g_impersonationEnabled.load(std::memory_order_relaxed); }
// Relaxed order is enough because the flag stands alone: no other data is published through it.
void SetImpersonationEnabled(bool on) {
  g_impersonationEnabled.store(on, std::memory_order_relaxed);
}

// True when conf/proxy under velkHome passes every test and has an entry named after the user. Any
// failed step returns false, so a missing directory or an unreadable one permits nobody.
bool AllowListPermits(const char* velkHome, const char* userName) {
  std::string dir = velkHome != nullptr ? velkHome : "/opt/velk/";
  // "/srv/velk" and "/srv/velk/" both lead to "/srv/velk/conf/proxy".
  if (dir.empty() || dir.back() != '/') dir += '/';
  dir += "conf/proxy";
  struct stat st;
  // lstat looks at the link itself. stat would follow it, and the S_ISLNK test below could never
  // be true.
  if (lstat(dir.c_str(), &st) != 0) {
    VELK_GTRACE(Client, Debug, "CheckImpersonation: Unable to stat the directory %s, errno %d",
                dir.c_str(), static_cast<int>(errno));
    return false;
  }
  if (st.st_uid != 0) {
    VELK_GTRACE(Client, Err, "CheckImpersonation: The directory %s is not owned by root",
                dir.c_str());
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    VELK_GTRACE(Client, Err,
                "CheckImpersonation: The directory %s is invalid, it is a symbolic link",
                dir.c_str());
    return false;
  }
  // Each octal digit printed as one hexadecimal digit: 0755 reads "0755".
  auto asHexDigits = [](unsigned m) {
    return ((m >> 9) & 7) << 12 | ((m >> 6) & 7) << 8 | ((m >> 3) & 7) << 4 | (m & 7);
  };
  // The mask keeps the set-id and sticky bits, so 01755 is refused just like 0775; the mode must
  // match exactly.
  unsigned perms = st.st_mode & 07777;
  if (perms != 0755) {
    VELK_GTRACE(Client, Err,
                "CheckImpersonation: The permissions for directory %s are not valid; permissions "
                "are %04x but should be %04x",
                dir.c_str(), asHexDigits(perms), asHexDigits(0755));
    return false;
  }
  // The mode alone does not prove that the path can be reached, since a parent directory may block
  // it. access tests with the real user id.
  if (access(dir.c_str(), R_OK | X_OK) != 0) {
    VELK_GTRACE(Client, Debug,
                "CheckImpersonation: Access to %s is not allowed for this user, rc = %lld",
                dir.c_str(), static_cast<int64_t>(errno));
    return false;
  }
  VELK_GTRACE(Client, Debug, "CheckImpersonation: Access to %s is allowed for this user",
              dir.c_str());
  // A name that could leave the directory is never a listed user.
  if (userName == nullptr || *userName == '\0' || strchr(userName, '/') != nullptr ||
      strcmp(userName, ".") == 0 || strcmp(userName, "..") == 0) {
    return false;
  }
  // The entry's presence is the permission; its contents are not read.
  std::string file = dir + "/" + userName;
  if (lstat(file.c_str(), &st) != 0) {
    VELK_GTRACE(Client, Debug, "CheckImpersonation: Unable to stat the file %s. errno %d",
                file.c_str(), static_cast<int>(errno));
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    VELK_GTRACE(Client, Err, "CheckImpersonation: The file %s is invalid, it is a symbolic link",
                file.c_str());
    return false;
  }
  return true;
}

// Refreshes the process-wide flag from the environment and the allow list. The variable counts as
// set whatever its value is.
void ImpersonationGate::CheckImpersonation(const char* userName) {
  const char* env = getenv("VELK_IMPERSONATION_ENABLED");
  if (env == nullptr) {
    VELK_GTRACE(Client, Debug,
                "CheckImpersonation: Impersonation is disabled; all attempts at impersonation will "
                "use the process user");
    setPerformCheck(false);
    SetImpersonationEnabled(false);
    return;
  }
  VELK_GTRACE(Client, Debug, "CheckImpersonation: environment variable %s=%s",
              "VELK_IMPERSONATION_ENABLED", env);
  // Stored before the outcome is known, so a refusal is also kept for the recheck interval instead
  // of reading the directory on each request.
  g_lastImpersonationCheck.store(NowSecs(), std::memory_order_relaxed);
  bool ok = AllowListPermits(getenv("VELK_HOME"), userName);
  SetImpersonationEnabled(ok);
  if (!ok) VELK_GTRACE(Client, Debug, "Impersonation not allowed for this process");
}

// userID is the user to act as, and userName serves only to show that this id has a name. The
// cheap answers come first: no check required, or the process's own user.
bool ImpersonationGate::UserValidForOperation(uint32_t userID, const char* userName) {
  if (!performCheck()) {
    VELK_GTRACE(Client, Debug, "UserValidForOperation: Impersonation check not required");
    return true;
  }
  auto id = CurrentIdentity();
  if (userID == id->uid) {
    VELK_GTRACE(Client, Debug,
                "UserValidForOperation: userID passed, %u, is the same as default userID %u; "
                "impersonation not in effect",
                userID, id->uid);
    return true;
  }
  if (userName == nullptr) {
    VELK_GTRACE(Client, Err,
                "User %d is attempting to impersonate user %u but no user name was found for user "
                "ID %u",
                static_cast<int>(id->uid), userID, userID);
    return false;
  }
  int64_t now = NowSecs();
  // With the last check at 1000, a call at 1300 still uses the cached answer and one at 1301
  // checks again. The stored time starts at 0, which makes the first check due at once on a wall
  // clock.
  if (now - g_lastImpersonationCheck.load(std::memory_order_relaxed) > kRecheckSeconds) {
    // The allow list is asked about the process's own user, the one doing the impersonating, not
    // about userName.
    CheckImpersonation(GetUserName(static_cast<int32_t>(id->uid)).c_str());
  }
  // Read after the possible recheck, so a change of the list takes effect for this very request.
  bool ok = ImpersonationEnabled();
  if (!ok) {
    VELK_GTRACE(Client, Err,
                "User %d is attempting to impersonate user %d but impersonation is not enabled for "
                "%u.  Check your configuration to ensure that impersonation is enabled for %u",
                static_cast<int>(id->uid), static_cast<int>(userID), id->uid, id->uid);
  }
  return ok;
}

}  // namespace velk::fs
