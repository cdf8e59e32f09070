// The trace log. Every part of the library writes its diagnostics through the
// process-wide object GT with a source file id, a line, a module, a level, a
// 64-bit caller id, a printf-style format and up to 16 numbers and up to four
// strings. A call whose level is above its module's level costs one table
// lookup; a recorded call copies the raw argument words into a binary entry of
// an in-memory buffer, and the text is made only when the buffer is written out.
//
// Modes: in DEFAULT mode entries collect in memory and are written out when the
// buffer is full, on a Fatal or Err entry, on Dump and by the flusher thread; in
// CONTINUOUS and CONTINUOUS_SHORT mode each entry is printed at once. Output goes
// to standard error (or standard output) or to a log file of mode 0600 that
// rotates through numbered copies.
//
// Formats must be literals of the caller's code: the entry keeps their address.
// The text is made by our own formatter, which applies each conversion only to
// an argument of the matching kind (a %s only to a string slot, never %n), so a
// saved buffer read back from a file cannot make it read or write out of bounds.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "common/trace_file_ids.h"
#include "runtime/diag.h"

namespace velk::fs {

namespace TraceLevel {
enum : uint8_t { Fatal = 0, Err = 1, Warn = 2, Info = 3, Debug = 4, Total = 5 };
}
extern const char* const LevelInfo[TraceLevel::Total];  // "FATAL" .. "DEBUG"

namespace Module {
enum : uint8_t {
  Global,
  RPC,
  MQ,
  CM,
  IO,
  Trans,
  Log,
  Cleaner,
  Alloc,
  BTM,
  BT,
  BTDEL,
  BTOWN,
  VSFILE,
  VSDIR,
  Container,
  Snapshot,
  Util,
  Replication,
  PunchHole,
  KvStore,
  Truncate,
  Orphanage,
  FileServer,
  Defer,
  ServerCommand,
  VSWRITE,
  DB,
  DBRpc,
  HighLatency,
  DBLocks,
  DBMemIndex,
  DBPermission,
  NFSD,
  Cidcache,
  Client,
  Fidcache,
  Fidmap,
  Inode,
  JniCommon,
  Shmem,
  Table,
  FSCommon,
  LibHdfsApi,
  LibHdfsApiSupport,
  LibHdfsFCClusterconf,
  FSCK,
  FSCKINFO,
  Hoststats,
  Tabletcache,
  BulkLoadClient,
  Total
};
}
static_assert(Module::Total == 51);

namespace GTraceMode {
enum : uint8_t { DEFAULT = 0, CONTINUOUS = 1, CONTINUOUS_SHORT = 2 };
}

// Id printers: a stream form, and a buffer form that returns the characters written.
void FCPrintID(FILE* fp, uint64_t id);
int FCPrintIDBuf(char* buf, int size, uint64_t id);  // "Thread: %ld "
void NFSPrintID(FILE* fp, uint64_t id);
int NFSPrintIDBuf(char* buf, int size, uint64_t id);  // "a.b.c.d[%#lx] "
void QoxPrintID(FILE* fp, uint64_t id);
int QoxPrintIDBuf(char* buf, int size, uint64_t id);  // "a.b.c.d:port " when bits 63..62 are 01

struct ModuleInfoRow {
  const char* name;
  uint8_t defaultLevel;
  std::atomic<uint8_t> level;  // current level, changed at run time
  void (*printID)(FILE*, uint64_t);
  int (*printIDBuf)(char*, int, uint64_t);
};
extern ModuleInfoRow ModuleInfo[Module::Total];

// Whether a line of `module` at `level` passes the module's current level.
inline bool TraceOn(uint8_t module, uint8_t level) {
  return module < Module::Total &&
         level <= ModuleInfo[module].level.load(std::memory_order_relaxed);
}

// The library's diagnostic lines: VELK_TRACE(RPC, Err, "format\n", args...) prints
// the formatted text to standard error, as it is, when the level of the module
// (Module::RPC) lets a line of that level (TraceLevel::Err) through. Fatal lines
// always print. Nothing in the library writes to standard error otherwise.
// The three parts of a fid (any message with cid(), cinum() and uniq()) as
// the arguments of "%llu.%llu.%llu".
#define VELK_FID_ARGS(f)                                                                    \
  static_cast<unsigned long long>((f).cid()), static_cast<unsigned long long>((f).cinum()), \
      static_cast<unsigned long long>((f).uniq())

// The kernel thread id of the calling thread, which every trace entry carries
// (kept per thread after the first call).
uint64_t TraceThreadId();

// The trace call of the library: VELK_GTRACE(Client, Err, "format", args...)
// records an entry of module Module::Client at level TraceLevel::Err from the
// calling source file (the constant kFile, its FileId, which every file that
// traces defines), with the calling thread's kernel id. VELK_GTRACE_AT names
// the file id itself. A level the module does not let through costs one table
// read.
#define VELK_GTRACE(mod, lvl, ...) VELK_GTRACE_AT(kFile, mod, lvl, __VA_ARGS__)
#define VELK_GTRACE_AT(file, mod, lvl, ...)                                                 \
  do {                                                                                      \
    if (::velk::fs::TraceOn(::velk::fs::Module::mod, ::velk::fs::TraceLevel::lvl)) {        \
      ::velk::fs::GT.Gtrace(file, static_cast<uint16_t>(__LINE__), ::velk::fs::Module::mod, \
                            ::velk::fs::TraceLevel::lvl, ::velk::fs::TraceThreadId(),       \
                            __VA_ARGS__);                                                   \
    }                                                                                       \
  } while (0)

#define VELK_TRACE(module, level, ...)                                                    \
  do {                                                                                    \
    if (::velk::fs::TraceOn(::velk::fs::Module::module, ::velk::fs::TraceLevel::level)) { \
      ::velk::fs::DiagPrint(__VA_ARGS__);                                                 \
    }                                                                                     \
  } while (0)

// The printable form of a byte string: printable bytes other than a backslash as
// they are, others as \xNN; cut so that the NUL fits; "(nil)" for no source.
char* DumpPrintableString(const char* src, size_t srcLen, char* dst, size_t dstLen);

class GTraceSingleThread {
 public:
  // 48 bytes, followed by `length` 8-byte argument words.
  struct Entry {
    uint8_t level;
    uint8_t module;
    uint8_t length;
    uint8_t type;
    uint16_t fileId;
    uint16_t lineNo;
    uint32_t nextEntry;
    uint32_t prevEntry;
    uint64_t tvSec;
    uint64_t tvUsec;
    uint64_t userDefID;
    uint64_t fmt;
  };
  static_assert(sizeof(Entry) == 48);

  struct Header {
    const char* hostname = nullptr;
    uint32_t ip = 0;
    uint32_t port = 0;
    uint32_t pid = 0;
    const char* program = nullptr;
    const char* custmsg = nullptr;  // printed in every entry line in place of the module name
    timeval startTime{};
  };

  // A row of the format-string table of the offline dump.
  struct Fmt {
    uint64_t key;
    char val[256];
  };

  static constexpr uint32_t kDefaultSize = 2 * 1024 * 1024;
  static constexpr uint32_t kMinSize = 1024;
  static constexpr int kStringSlot = 64;

  GTraceSingleThread();
  ~GTraceSingleThread();
  GTraceSingleThread(const GTraceSingleThread&) = delete;
  GTraceSingleThread& operator=(const GTraceSingleThread&) = delete;

  // 0, or 22 when the log file cannot be created. maxLogSize is the total of all
  // log files in MiB.
  int Initialize(uint32_t size, uint8_t mode, bool takeLocks, const char* logFile,
                 uint32_t maxLogSize);
  int Initialize(uint32_t size, uint8_t mode, const char* logFile) {
    return Initialize(size, mode, false, logFile, 1024);
  }
  int Initialize(uint32_t size, uint8_t mode) {
    return Initialize(size, mode, false, nullptr, 1024);
  }
  int Initialize(uint32_t size, const char* logFile) {
    return Initialize(size, GTraceMode::DEFAULT, false, logFile, 1024);
  }
  int Initialize(uint32_t size) {
    return Initialize(size, GTraceMode::DEFAULT, false, nullptr, 1024);
  }
  int Initialize(bool takeLocks, const char* logFile) {
    return Initialize(kDefaultSize, GTraceMode::DEFAULT, takeLocks, logFile, 1024);
  }
  int Initialize(bool takeLocks) {
    return Initialize(kDefaultSize, GTraceMode::DEFAULT, takeLocks, nullptr, 1024);
  }
  int Initialize(const char* logFile, uint32_t maxLogSize) {
    return Initialize(kDefaultSize, GTraceMode::DEFAULT, false, logFile, maxLogSize);
  }
  int Initialize() { return Initialize(kDefaultSize, GTraceMode::DEFAULT, false, nullptr, 1024); }

  // The two halves of one trace call. AllocEntry takes the lock (when locks are
  // on), which FlushEntry releases; it returns null (lock released) when no
  // buffer could be had.
  Entry* AllocEntry(uint8_t length, uint64_t** words);
  void FlushEntry(Entry* e, uint64_t* words, bool forceFlush);

  void Dump(bool takeLock);
  void SetMode(uint8_t mode);
  int Resize(uint32_t size);  // 0, 22 below 1024 bytes, 12 without memory
  void SetFile(FILE* fp);
  void FlushOutput();
  void FlushOutputAtExit();  // without waiting for the lock
  static void SetTraceLevel(int module, int level, void (*callback)(void* arg, int err), void* arg);
  // The header line and the entries, newest first, into buf; the characters
  // written, or `length` when the space ran out.
  int Print(char* buffer, int length);

  // Offline reading of a saved buffer.
  int SetBuffer(const char* file, uint32_t size, uint32_t current, uint32_t next, uint32_t prev,
                uint32_t lastEntry);
  int Dump(const char* fmtFile, uint32_t lines);
  // The same from memory (what the two above use after reading their files).
  int SetBufferFromMemory(const uint8_t* data, uint32_t size, uint32_t current, uint32_t next,
                          uint32_t prev, uint32_t lastEntry);
  int DumpWithFormats(const Fmt* table, uint32_t rows);

  void SetHeader(const Header* h) { header_ = h; }
  void SetUseStdOut(bool on) { useStdOut = on; }
  uint8_t mode() const { return mode_; }
  uint32_t size() const { return traceBufSize_; }
  uint32_t current() const { return current_; }
  uint32_t prev() const { return prev_; }
  const uint8_t* buffer() const { return inMemBuffer_; }
  FILE* output() const { return outfp; }

  static std::atomic<bool> debugTraceEnabled_;

 private:
  friend class GTrace;
  void Lock() {
    if (takeLocks) traceMtx_.lock();
  }
  void Unlock() {
    if (takeLocks) traceMtx_.unlock();
  }
  void DumpLocked();
  // Formats the long line of a checked entry into out (NUL-terminated); its length.
  int FormatLongLine(const Entry* e, const uint64_t* words, const char* fmt, char* out, int cap);
  const char* FormatOf(const Entry* e);  // null when an offline format is not found
  void PrintFmtTable();
  void PrintHeaderLine(const char* timeText);
  int FormatHeaderLine(char* out, int cap, const char* timeText);
  const char* LongTime(uint64_t sec, uint64_t usec);
  void CheckLogSize();
  void RotateLog();
  void Write(const char* s, size_t n);
  void WriteStr(const char* s) { Write(s, std::strlen(s)); }
  void Flush();
  void SetStream(FILE* fp, bool own);
  // Prints the entries of buf from offset 0 along nextEntry up to end; false
  // when an entry is damaged or (offline) its format is not found.
  bool ForwardWalk(const uint8_t* buf, uint32_t size, uint32_t end);
  // Appends the entries from `from` back along prevEntry, stopping below `floor`.
  bool BackwardWalk(const uint8_t* buf, uint32_t size, uint32_t from, uint32_t floor, char* out,
                    int length, int* pos);
  FILE* Stream() const { return outfp ? outfp : (useStdOut ? stdout : stderr); }

  uint8_t* inMemBuffer_ = nullptr;
  uint8_t* inMemBufferOld_ = nullptr;
  uint32_t traceBufSize_ = kDefaultSize;
  uint32_t oldTraceBufSize_ = 0;
  uint32_t next_ = 0, current_ = 0, prev_ = 0, lastEntry_ = 0;
  uint32_t oldNext_ = 0, oldCurrent_ = 0, oldPrev_ = 0, oldLastEntry_ = 0;
  const Header* header_ = nullptr;
  uint8_t mode_ = GTraceMode::DEFAULT;
  FILE* outfp = nullptr;  // null: standard error or output, chosen when writing
  bool ownFile_ = false;
  bool useStdOut = false;
  std::mutex traceMtx_;
  bool takeLocks = true;
  uint32_t flushBufferSize_ = 4096;
  timeval prevTime_{};
  char prevTimeBuffer_[25] = {};
  int64_t prevShortSec_ = -1;
  char logFileName[1024] = {};
  bool shouldRotateLog = false;
  int lineCount_ = 0;
  int maxSizePerLogFile_ = 0;
  int maxNumOfLogFiles_ = 0;
  // Output buffer of flushBufferSize_ bytes: the standard streams are written
  // through it, so their own buffering is left as the host set it.
  std::unique_ptr<char[]> out_;
  size_t outLen_ = 0;
  // Offline dump.
  const Fmt* fmtTable_ = nullptr;
  uint32_t fmtRows_ = 0;
  uint32_t lookupIndex_ = 0;
  bool offline_ = false;  // dumping with a format table
  bool loaded_ = false;   // the buffer was read from a file
};

// The process's trace: one buffer, or one per dispatch queue.
class GTrace {
 public:
  GTrace() = default;
  ~GTrace();

  int Initialize(uint32_t size, uint8_t mode, bool takeLocks, const char* logFile,
                 uint32_t maxLogSize, uint8_t thrCount);
  int Initialize(uint32_t size, uint8_t mode, bool takeLocks, const char* logFile,
                 uint32_t maxLogSize) {
    return Initialize(size, mode, takeLocks, logFile, maxLogSize, 1);
  }

  // The trace call. Arguments after the format: n numbers (n = 0..16); one or
  // two strings then n numbers; n numbers (1..16) then one or two strings; three
  // or four strings. Numbers are integers, enums or non-char pointers; strings
  // are char pointers (null prints "(nil)"). Other shapes do not compile.
  template <class... A>
  void Gtrace(uint16_t fileId, uint16_t lineNo, uint8_t module, uint8_t level, uint64_t id,
              const char* fmt, A... args);

  void SetMode(uint8_t mode);
  int Resize(uint32_t size);
  void Dump(bool takeLock = true);
  void SetFile(FILE* fp);
  void FlushOutput();
  void FlushOutputAtExit();
  void SetTraceLevel(int module, int level, void (*callback)(void*, int), void* arg) {
    GTraceSingleThread::SetTraceLevel(module, level, callback, arg);
  }
  void SetHeader(const GTraceSingleThread::Header* h);
  int Print(char* buffer, int length) { return Buffer(0)->Print(buffer, length); }

  // Buffer i (0 when there is one buffer).
  GTraceSingleThread* Buffer(int i);
  int thrCount() const { return thrCount_; }

  static void FlusherThread(void* gtrace);
  static void* FlusherMain(void* gtrace);

 private:
  GTraceSingleThread* ForCaller();

  std::vector<std::unique_ptr<GTraceSingleThread>> GTArray;
  GTraceSingleThread gtSingleObj;
  uint8_t thrCount_ = 1;
  std::atomic<bool> shutdown_{false};
  std::mutex flusherMtx_;
  std::condition_variable flusherCv_;
  pthread_t flusher_{};
  bool flusherStarted_ = false;
};

extern GTrace& GT;  // the process's trace, never destroyed

namespace trace_detail {

template <class T>
constexpr bool IsStr =
    std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*>;
template <class T>
constexpr bool IsNum = std::is_integral_v<std::decay_t<T>> || std::is_enum_v<std::decay_t<T>> ||
                       (std::is_pointer_v<std::decay_t<T>> && !IsStr<T>);

// The entry type of an argument shape, or -1 when it is not allowed.
template <class... A>
constexpr int EntryType() {
  constexpr int n = sizeof...(A);
  constexpr bool s[] = {IsStr<A>..., false};
  int ns = 0, lead = 0, trail = 0;
  for (int i = 0; i < n; i++) ns += s[i];
  while (lead < n && s[lead]) lead++;
  while (trail < n && s[n - 1 - trail]) trail++;
  int nums = n - ns;
  if (nums > 16) return -1;
  if (ns == 0) return n;
  if (ns == 3 && n == 3) return 0x14;
  if (ns == 4 && n == 4) return 0x13;
  if (lead == ns && ns <= 2) return ns == 1 ? 0x11 : 0x12;
  if (trail == ns && ns <= 2 && nums >= 1) return ns == 1 ? 0x15 : 0x16;
  return -1;
}

template <class T>
inline void PutArg(uint64_t* words, int& si, int& ni, T v) {
  if constexpr (IsStr<T>) {
    char* slot = reinterpret_cast<char*>(words + 8 * si++);
    const char* s = v ? v : "(nil)";
    size_t k = strnlen(s, GTraceSingleThread::kStringSlot - 1);
    std::memcpy(slot, s, k);
    std::memset(slot + k, 0, GTraceSingleThread::kStringSlot - k);
  } else if constexpr (std::is_pointer_v<T>) {
    words[ni++] = reinterpret_cast<uintptr_t>(v);
  } else {
    words[ni++] = static_cast<uint64_t>(v);
  }
}

}  // namespace trace_detail

template <class... A>
void GTrace::Gtrace(uint16_t fileId, uint16_t lineNo, uint8_t module, uint8_t level, uint64_t id,
                    const char* fmt, A... args) {
  constexpr int type = trace_detail::EntryType<A...>();
  static_assert(type >= 0,
                "trace arguments: up to 16 numbers and up to four strings in an "
                "allowed order");
  static_assert(((trace_detail::IsStr<A> || trace_detail::IsNum<A>)&&...),
                "trace arguments are integers, enums, pointers or strings");
  if (module >= Module::Total || level > ModuleInfo[module].level.load(std::memory_order_relaxed)) {
    return;
  }
  constexpr int ns = (0 + ... + (trace_detail::IsStr<A> ? 1 : 0));
  constexpr int length = 8 * ns + (int(sizeof...(A)) - ns);
  GTraceSingleThread* b = ForCaller();
  uint64_t* words;
  GTraceSingleThread::Entry* e = b->AllocEntry(length, &words);
  if (e == nullptr) return;
  timeval tv;
  gettimeofday(&tv, nullptr);
  e->level = level;
  e->module = module;
  e->length = length;
  e->type = static_cast<uint8_t>(type);
  e->fileId = fileId;
  e->lineNo = lineNo;
  e->tvSec = static_cast<uint64_t>(tv.tv_sec);
  e->tvUsec = static_cast<uint64_t>(tv.tv_usec);
  e->userDefID = id;
  e->fmt = reinterpret_cast<uintptr_t>(fmt);
  [[maybe_unused]] int si = 0, ni = 8 * ns;
  (trace_detail::PutArg(words, si, ni, args), ...);
  b->FlushEntry(e, words, level < TraceLevel::Warn);
}

// Formats the message of an entry: its format applied to its arguments in the
// order of its type. Conversions take only arguments of their kind; a mismatch
// or a missing argument prints a marker, %n prints nothing. Returns the length
// (the text is cut to cap - 1 characters and NUL-terminated when cap > 0).
size_t FormatTraceMessage(char* out, size_t cap, const char* fmt, uint8_t type, uint8_t length,
                          const uint64_t* words);

}  // namespace velk::fs
