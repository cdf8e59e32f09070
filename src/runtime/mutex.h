// Thread ownership in code: clang's thread-safety attributes (checked by the
// clang build with -Wthread-safety, empty for other compilers), and a mutex and
// its scoped lock that carry them, since the standard library's do not.
//
//   Mutex mu_;
//   int count_ GUARDED_BY(mu_);
//   void Add() EXCLUDES(mu_) { MutexLock l(mu_); count_++; }
//   void AddLocked() REQUIRES(mu_) { count_++; }
#pragma once

#include <pthread.h>

#include <mutex>

#if defined(__clang__)
#define VELK_TSA(x) __attribute__((x))
#else
#define VELK_TSA(x)
#endif

#define CAPABILITY(x) VELK_TSA(capability(x))
#define SCOPED_CAPABILITY VELK_TSA(scoped_lockable)
#define GUARDED_BY(x) VELK_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VELK_TSA(pt_guarded_by(x))
#define REQUIRES(...) VELK_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VELK_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELK_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELK_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VELK_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VELK_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VELK_TSA(no_thread_safety_analysis)

namespace velk::fs {

// A std::mutex the analysis knows; also usable with std::unique_lock and
// std::condition_variable_any where a wait needs one.
class CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // The standard mutex, for a std::condition_variable wait.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope, or until Unlock.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  void Unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Holds a pthread mutex for its scope (the tables' locks are pthread mutexes,
// the type the tablet cache takes).
class PthreadMutexLock {
 public:
  explicit PthreadMutexLock(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~PthreadMutexLock() { pthread_mutex_unlock(m_); }
  PthreadMutexLock(const PthreadMutexLock&) = delete;
  PthreadMutexLock& operator=(const PthreadMutexLock&) = delete;

 private:
  pthread_mutex_t* m_;
};

}  // namespace velk::fs
