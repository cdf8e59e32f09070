// The per-thread random source and IV counter behind every envelope, session key
// and challenge. Each thread has its own pool (seeded from the operating system)
// and its own 16-byte IV, so no lock is taken. A child process made by fork()
// starts afresh: its threads reseed their pools and draw new IVs on first use,
// so parent and child never share IVs or random streams.
#ifndef VELK_SECURITY_RANDOM_SOURCE_H_
#define VELK_SECURITY_RANDOM_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace CryptoPP {
class RandomNumberGenerator;
}

namespace velk::fs {

constexpr size_t kIvSize = 16;
// At most this many bytes may be encrypted under one IV.
constexpr size_t kMaxBytesPerIv = 256u * 1024 * 1024;

// The state of one thread. Made on the thread's first use, destroyed (the pool's
// state wiped) when the thread exits.
struct ThreadSpecificSecurityInfo {
  std::unique_ptr<CryptoPP::RandomNumberGenerator> rng_;
  uint8_t cachedIV_[kIvSize];
  uint64_t forkGeneration_;
  ~ThreadSpecificSecurityInfo();
};

// The calling thread's state, made on first use (and again in a forked child);
// null only when the operating system gives no random bytes at all.
ThreadSpecificSecurityInfo* GetThreadSpecificSecurityInfo();

// The calling thread's pool and its next IV (16 bytes); null as above.
CryptoPP::RandomNumberGenerator* GetThreadSpecificRandomPool();
uint8_t* GetThreadSpecificIV();

// Fills len bytes with random data from the calling thread's pool; 0, or 22 when
// no random source is available (buf is then zeroed).
int GenerateRandomBlock(void* buf, size_t len);

// 64 random bits (the authentication challenge); 0 when no random source exists.
uint64_t GenerateRandomNumber();

// Copies the thread's next IV into iv[0..16) and advances the thread's counter:
// bytes 0 to 12 are a big-endian counter (byte 12 least significant), bytes 13 to
// 15 keep their random start. 22 when dataLen exceeds kMaxBytesPerIv or no random
// source exists; 0 otherwise.
int GetAndUpdateIV(uint8_t* iv, size_t dataLen);

}  // namespace velk::fs

#endif  // VELK_SECURITY_RANDOM_SOURCE_H_
