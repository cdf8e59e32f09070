/*
 * Gives each thread a random pool and an IV counter and rebuilds both after a fork. The public
 * calls go through GetThreadSpecificSecurityInfo, which compares the generation saved in the
 * thread's state with the global one and makes a new state when they differ. Exceptions from the
 * Crypto++ pool are caught here and become null or error results.
 */
#include "security/random_source.h"

#include <cryptopp/misc.h>
#include <cryptopp/osrng.h>
#include <cryptopp/randpool.h>
#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "security/security_log.h"

namespace velk::fs {
namespace {

// Bumped in the child after every fork(); a thread state made under an older
// value belongs to the parent and is replaced.
std::atomic<uint64_t> g_forkGeneration{0};
std::once_flag g_atforkOnce;

// Runs in the child, where only the forking thread exists. It does a single atomic add because
// locks held by the parent's other threads would never be released here.
void AtForkChild() { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); }

thread_local std::unique_ptr<ThreadSpecificSecurityInfo> t_securityInfo;

// Reads len bytes from the kernel's non-blocking source; false if it cannot.
bool KernelRandom(uint8_t* buf, size_t len) {
  size_t off = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from off and retries on EINTR.
  while (off < len) {
    ssize_t n = getrandom(buf + off, len - off, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

std::unique_ptr<CryptoPP::RandomNumberGenerator> MakePool() {
  try {
    // Seeds itself with 32 bytes of the operating system's non-blocking source.
    return std::make_unique<CryptoPP::AutoSeededRandomPool>();
  } catch (...) {
  }
  // /dev/urandom may be missing (a chroot); the system call still works.
  uint8_t seed[32];
  if (!KernelRandom(seed, sizeof seed)) return nullptr;
  try {
    auto pool = std::make_unique<CryptoPP::RandomPool>();
    pool->IncorporateEntropy(seed, sizeof seed);
    CryptoPP::SecureWipeBuffer(seed, sizeof seed);
    return pool;
  } catch (...) {
    CryptoPP::SecureWipeBuffer(seed, sizeof seed);
    return nullptr;
  }
}

}  // namespace

ThreadSpecificSecurityInfo::~ThreadSpecificSecurityInfo() {
  CryptoPP::SecureWipeBuffer(cachedIV_, sizeof cachedIV_);
}

ThreadSpecificSecurityInfo* GetThreadSpecificSecurityInfo() {
  const uint64_t gen = g_forkGeneration.load(std::memory_order_relaxed);
  ThreadSpecificSecurityInfo* info = t_securityInfo.get();
  if (info != nullptr && info->forkGeneration_ == gen) return info;

  // The handler is registered before the first state is stored, so a state inherited through a
  // later fork shows an outdated generation in the child.
  std::call_once(g_atforkOnce, [] { pthread_atfork(nullptr, nullptr, AtForkChild); });
  auto fresh = std::make_unique<ThreadSpecificSecurityInfo>();
  fresh->rng_ = MakePool();
  fresh->forkGeneration_ = gen;
  if (fresh->rng_ == nullptr) {
    SecLog(kSecLogError, "No random source available for the security layer\n");
    return nullptr;
  }
  try {
    fresh->rng_->GenerateBlock(fresh->cachedIV_, sizeof fresh->cachedIV_);
  } catch (...) {
    SecLog(kSecLogError, "No random source available for the security layer\n");
    return nullptr;
  }
  // Stored only once the pool and the IV are both ready. After a failure the next call tries
  // again, and an outdated state is still refused by its generation.
  t_securityInfo = std::move(fresh);
  return t_securityInfo.get();
}

CryptoPP::RandomNumberGenerator* GetThreadSpecificRandomPool() {
  ThreadSpecificSecurityInfo* info = GetThreadSpecificSecurityInfo();
  return info != nullptr ? info->rng_.get() : nullptr;
}

// Points at the live counter and does not advance it: the next GetAndUpdateIV on this thread hands
// out these same bytes. The pointer must not outlive the thread or be kept across a fork.
uint8_t* GetThreadSpecificIV() {
  ThreadSpecificSecurityInfo* info = GetThreadSpecificSecurityInfo();
  return info != nullptr ? info->cachedIV_ : nullptr;
}

int GenerateRandomBlock(void* buf, size_t len) {
  if (len == 0) return 0;
  ThreadSpecificSecurityInfo* info = GetThreadSpecificSecurityInfo();
  if (info != nullptr) {
    try {
      info->rng_->GenerateBlock(static_cast<uint8_t*>(buf), len);
      return 0;
    } catch (...) {
    }
  }
  // GenerateBlock may have written part of buf before it threw, so the whole buffer is cleared.
  std::memset(buf, 0, len);
  return EINVAL;
}

uint64_t GenerateRandomNumber() {
  uint8_t b[8];
  if (GenerateRandomBlock(b, sizeof b) != 0) return 0;
  uint64_t v;
  std::memcpy(&v, b, sizeof v);
  return v;
}

// dataLen is only checked against the limit; the counter moves by one whatever the length. A
// rejected call leaves the counter as it was.
int GetAndUpdateIV(uint8_t* iv, size_t dataLen) {
  if (dataLen > kMaxBytesPerIv) return EINVAL;
  ThreadSpecificSecurityInfo* info = GetThreadSpecificSecurityInfo();
  if (info == nullptr) return EINVAL;
  uint8_t* c = info->cachedIV_;
  std::memcpy(iv, c, kIvSize);
  // 104-bit big-endian counter in bytes 0..12; a carry out of byte 0 is dropped.
  for (int i = 12; i >= 0; i--) {
    // A byte that wraps to 0 carries into the one before it: 00 ff in bytes 11 and 12 becomes 01
    // 00. A nonzero result ends the loop.
    if (++c[i] != 0) break;
  }
  return 0;
}

}  // namespace velk::fs
