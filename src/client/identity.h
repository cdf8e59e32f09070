// Who the file client acts for. Three sources, in order of precedence for a
// request's credentials: a user named by the caller (looked up in the user and
// group database), the calling thread's own user (set by the Java bindings and,
// around a background flush, by the flushers), and the process identity.
//
// The process identity is an immutable snapshot published atomically: readers
// take a reference and keep a consistent uid/gid/group list even while another
// thread re-reads it (a client construction) or replaces it with a ticket's
// identity (a secure cluster's client). A snapshot is freed only when its last
// reader lets go.
//
// The impersonation gate decides whether the process may act as another user:
// only while VELK_IMPERSONATION_ENABLED is set, and only for a process user
// listed in the allow list, a directory "proxy" in the conf directory of the
// installation (owned by user 0, mode exactly 0755, not a symbolic link) that
// holds a file (not a symbolic link) named after the process user.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proto/common.pb.h"
#include "proto/security.pb.h"

namespace velk::fs {

struct ProcessIdentity {
  uint32_t uid = 0;            // clientUid
  uint32_t gid = 0;            // clientGid
  uint32_t euid = 0;           // eclientUid
  uint32_t egid = 0;           // clientEgid
  std::vector<uint32_t> gids;  // clientGids, as sent in requests
};

// The current process identity (never null once InitCreds or a publish ran;
// before that, an identity of all zeros).
std::shared_ptr<const ProcessIdentity> CurrentIdentity();
void PublishIdentity(std::shared_ptr<const ProcessIdentity> id);

// The group list rule: the effective group unchanged when it is in the list;
// otherwise it goes first and the former first entry moves to the end.
std::vector<uint32_t> ArrangeGroups(std::vector<uint32_t> groups, uint32_t egid);

// Re-reads the process identity and publishes it. 0, or -1 when the group list
// cannot be read (the previous identity stays).
int InitCreds();

// Replaces the process identity with a ticket's: uid and euid become the
// ticket's user; a non-empty group list replaces gid, egid and the list.
void SetIdentityFromTicket(uint32_t uid, const std::vector<uint32_t>& gids);

// The calling thread's own user.
struct CurrentUserInfo {
  uint32_t userID = 0;
  std::vector<uint32_t> groupIDList;  // num_groups = size()
};
void SetThreadLocalUserInfo(uint32_t userID, const uint32_t* groupIDList, int numGroups);
void SetThreadLocalDefaultUserInfo();
// A copy of the thread's user to put back later (its group list only when uid
// differs from the thread's user), or null when the thread has no own user.
std::unique_ptr<CurrentUserInfo> SaveThreadLocalUserInfo(uint32_t uid);
// Null removes the thread's own user; otherwise the saved user is put back
// when it differs from the thread's current one.
void RestoreThreadLocalUserInfo(std::unique_ptr<CurrentUserInfo> saved);
// The thread's own user, or null. Valid until the thread changes it.
const CurrentUserInfo* ThreadLocalUser();

// Fills c (cleared first) with the identity of a request: the named user when
// userNameIn is given, else the thread's user when it differs from the process
// user, else the process identity; with sattr, its uid and gid receive the
// owner of a new object. 0, or -1 when the user database has no such name.
int AddCredentials(CredentialsMsg* c, const char* userNameIn, SetattrMsg* sattr);

// Lookups with growing buffers. The name functions return the id in decimal
// when there is no entry.
std::string GetUserName(int32_t uid);
std::string GetGroupName(int32_t gid);
int GetUid(const char* username, int32_t* uid);  // 0, 22 not found, 34 too large, errno
int GetGid(const char* groupname, int32_t* gid, bool locked);

// Buffer sizes of the database lookups (1024 at load; they only grow).
extern std::atomic<int32_t> UserBufferSize;
extern std::atomic<int32_t> GroupBufferSize;

// The one mutex of the client's process-wide set-up (initialisation, the
// growth of the lookup buffers, starting a client's periodic flusher).
extern std::mutex clientInitMutex;

// Process-wide impersonation state.
bool ImpersonationEnabled();
void SetImpersonationEnabled(bool on);

// The per-client half of the gate.
class ImpersonationGate {
 public:
  // Runs the allow-list check for the process user userName (the client of a
  // cluster that is not secure); sets performCheck from the environment.
  void CheckImpersonation(const char* userName);
  // May the process act as userID (userName null when the id has no name)?
  bool UserValidForOperation(uint32_t userID, const char* userName);

  bool performCheck() const { return performCheck_.load(std::memory_order_relaxed); }
  void setPerformCheck(bool on) { performCheck_.store(on, std::memory_order_relaxed); }

 private:
  std::atomic<bool> performCheck_{false};
};

// The allow-list examination itself: true when conf/proxy under velkHome holds
// an acceptable entry for userName.
bool AllowListPermits(const char* velkHome, const char* userName);

}  // namespace velk::fs
