// The kernel thread id of the calling thread, which every trace entry of the
// client carries. Kept per thread after the first call. Any thread.
#ifndef VELK_CLIENT_THREAD_ID_H_
#define VELK_CLIENT_THREAD_ID_H_

#include <cstdint>

namespace velk::fs {

uint64_t GetMyThreadId();

}  // namespace velk::fs

#endif  // VELK_CLIENT_THREAD_ID_H_
