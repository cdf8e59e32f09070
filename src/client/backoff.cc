/*
 * Turns a try count into a sleep on the calling thread, and an error number into a fixed text. The
 * two backoff functions only choose the seconds; one helper traces and sleeps for both.
 */
#include "client/backoff.h"

#include <string.h>

#include <algorithm>

#include "common/clock.h"
#include "common/trace.h"

namespace velk::fs {
namespace {

constexpr uint16_t kFile = FileId::ClientBackoff;

void SleepAndTrace(int32_t numTries, bool isHardMount, int secs) {
  VELK_GTRACE(Client, Debug,
              "CldbBackoff: numTries: %lld, isHardMount: %lld, Sleeping for %lld seconds", numTries,
              isHardMount ? 1 : 0, secs);
  SleepSecs(secs);
}

}  // namespace

int CldbBackoff(int32_t numTries, bool isHardMount) {
  int secs = isHardMount ? std::clamp(numTries, 1, 90) : 1;
  SleepAndTrace(numTries, isHardMount, secs);
  return secs;
}

int CldbBackoffDecreasing(int32_t numTries, bool isHardMount) {
  static constexpr int kTable[10] = {15, 5, 3, 3, 3, 3, 3, 3, 3, 3};
  // On a hard mount try 2 reads index 1 and sleeps 5 seconds; tries below 1 read the first column
  // and tries above 10 the last.
  int secs = isHardMount ? kTable[std::clamp(numTries, 1, 10) - 1] : 1;
  SleepAndTrace(numTries, isHardMount, secs);
  return secs;
}

const char* STRERROR(int32_t err) {
  if (err == 0) return "Success";
  // Widened before negation because INT32_MIN has no positive counterpart in 32 bits; as
  // 2147483648 it fails the range test below and gets the fixed text.
  int64_t e = err < 0 ? -static_cast<int64_t>(err) : err;
  switch (e) {
    case 116:
      return "Stale File handle";
    case 136:
      return "Path has symlinks to another cluster";
    case 20020:
      return "No ticket to communicate with the server";
    case 20021:
      return "Invalid ticket used to communicate with the server";
    default:
      break;
  }
  // strerrordesc_np gives the static text of a known code (strerror may format
  // into a shared buffer); unknown codes get one fixed text.
  const char* s = e <= 0x7fffffff ? strerrordesc_np(static_cast<int>(e)) : nullptr;
  return s != nullptr ? s : "Unknown error";
}

}  // namespace velk::fs
