/*
 * Records trace entries in memory and turns them into text. An entry is reserved by AllocEntry,
 * which keeps the buffer's lock on success, and finished by FlushEntry, which prints it or leaves
 * it for a later dump and then releases the lock. Dumps walk the buffer forwards through
 * CheckedEntry, FormatOf, FormatLongLine and FormatTraceMessage into Write, while Print walks
 * backwards from the newest entry into a caller's buffer. GTrace spreads callers over one or
 * several such buffers and may run a thread that dumps them periodically. Saved buffers of another
 * process can be loaded and dumped with a table of format texts.
 */
#include "common/trace.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "common/ip_port.h"
#include "runtime/dispatch.h"

namespace velk::fs {

// The system call runs once per thread, on its first call here; later calls read the stored value.
uint64_t TraceThreadId() {
  // A thread_local is the thread-specific key with its once-guard built in.
  static thread_local uint64_t tid = static_cast<uint64_t>(syscall(SYS_gettid));
  return tid;
}

// ---------------------------------------------------------------------------
// Tables

const char* const LevelInfo[TraceLevel::Total] = {"FATAL", "ERROR", "WARN", "INFO", "DEBUG"};

namespace {
// Builds the path table at compile time from the id list. Rows are first filled with a default so
// that gaps in the ids still give a printable text instead of a null pointer.
constexpr auto MakeFileIdTable() {
  struct T {
    const char* rows[kFileIdRows];
  } t{};
  for (auto& r : t.rows) r = "unknown";
#define VELK_FILE_ROW(id, path) t.rows[id] = path;
  VELK_TRACE_FILE_IDS(VELK_FILE_ROW)
#undef VELK_FILE_ROW
  t.rows[FileId::Total] = "Total";
  return t;
}
constexpr auto kFileIds = MakeFileIdTable();
}  // namespace

#define VELK_ROW(i) kFileIds.rows[i]
#define VELK_ROWS10(b)                                                                 \
  VELK_ROW(b + 0), VELK_ROW(b + 1), VELK_ROW(b + 2), VELK_ROW(b + 3), VELK_ROW(b + 4), \
      VELK_ROW(b + 5), VELK_ROW(b + 6), VELK_ROW(b + 7), VELK_ROW(b + 8), VELK_ROW(b + 9)
#define VELK_ROWS100(b)                                                                   \
  VELK_ROWS10(b + 0), VELK_ROWS10(b + 10), VELK_ROWS10(b + 20), VELK_ROWS10(b + 30),      \
      VELK_ROWS10(b + 40), VELK_ROWS10(b + 50), VELK_ROWS10(b + 60), VELK_ROWS10(b + 70), \
      VELK_ROWS10(b + 80), VELK_ROWS10(b + 90)
// The list spells out 6 * 100 + 8 * 10 + 1 = 681 rows, ids 0 to 680. It has to grow together with
// kFileIdRows, because rows without an initialiser would be null pointers. Initialize checks that
// the row at FileId::Total still reads "Total" and aborts otherwise.
const char* const FileIdInfo[kFileIdRows] = {
    VELK_ROWS100(0),   VELK_ROWS100(100), VELK_ROWS100(200), VELK_ROWS100(300), VELK_ROWS100(400),
    VELK_ROWS100(500), VELK_ROWS10(600),  VELK_ROWS10(610),  VELK_ROWS10(620),  VELK_ROWS10(630),
    VELK_ROWS10(640),  VELK_ROWS10(650),  VELK_ROWS10(660),  VELK_ROWS10(670),  VELK_ROW(680)};
#undef VELK_ROWS100
#undef VELK_ROWS10
#undef VELK_ROW

// Each of these three macros expands to a pair of id printers, first the one for a stream, then
// the one for a buffer, matching the last two fields of a row.
#define Q QoxPrintID, QoxPrintIDBuf
#define F FCPrintID, FCPrintIDBuf
#define N NFSPrintID, NFSPrintIDBuf
// Rows are found by position: FormatLongLine and SetTraceLevel index the table with a module id,
// so the order must follow the Module ids. A row in the wrong place would print another module's
// name and use its id printer.
ModuleInfoRow ModuleInfo[Module::Total] = {
    {"Global", 3, 3, Q},
    {"RPC", 1, 1, Q},
    {"MessageQueue", 1, 1, Q},
    {"CacheMgr", 3, 3, Q},
    {"IOMgr", 3, 3, Q},
    {"Transaction", 1, 1, Q},
    {"Log", 1, 1, Q},
    {"Cleaner", 3, 3, Q},
    {"Allocator", 1, 1, Q},
    {"BTreeMgr", 1, 1, Q},
    {"BTree", 1, 1, Q},
    {"BTreeDelete", 1, 1, Q},
    {"BTreeOwnership", 3, 3, Q},
    {"VelServerFile", 1, 1, Q},
    {"VelServerDir", 3, 3, Q},
    {"Container", 3, 3, Q},
    {"Snapshot", 3, 3, Q},
    {"Util", 1, 1, Q},
    {"Replication", 3, 3, Q},
    {"PunchHole", 1, 1, Q},
    {"KvStore", 3, 3, Q},
    {"Truncate", 1, 1, Q},
    {"Orphanage", 3, 3, Q},
    {"FileServer", 3, 3, Q},
    {"Defer", 1, 1, Q},
    {"ServerCommand", 3, 3, Q},
    {"Write", 1, 1, Q},
    {"DB", 3, 3, Q},
    {"DBRpc", 3, 3, Q},
    {"HighLatency", 3, 3, Q},
    {"DBLocks", 1, 1, Q},
    {"DBMemIndex", 1, 1, Q},
    {"DBPermission", 3, 3, Q},
    {"NFSD", 3, 3, N},
    {"Cidcache", 1, 1, F},
    {"Client", 1, 1, F},
    {"Fidcache", 1, 1, F},
    {"Fidmap", 1, 1, F},
    {"Inode", 1, 1, F},
    {"JniCommon", 1, 1, F},
    {"Shmem", 1, 1, F},
    {"Table", 1, 1, F},
    {"FSCommon", 1, 1, F},
    {"LibHdfsApi", 1, 1, F},
    {"LibHdfsApiSupport", 1, 1, F},
    {"LibHdfsFCClusterConf", 1, 1, F},
    {"FSCK", 3, 3, Q},
    {"FsckInf", 3, 3, Q},
    {"Hoststats", 3, 1, F},
    {"Tabletcache", 1, 1, F},
    {"BulkLoadClient", 3, 3, F},
};
#undef Q
#undef F
#undef N

namespace {
// The process's trace lives as long as the process: threads may trace while it
// exits, so it is never destroyed.
union GTHolder {
  GTrace gt;
  GTHolder() : gt() {}
  // A union does not destroy its members by itself, so this empty body keeps ~GTrace from running
  // at exit. Text still buffered then is written by FlushAtExit, which Initialize registers.
  ~GTHolder() {}
};
GTHolder g_gtHolder;
}  // namespace
GTrace& GT = g_gtHolder.gt;
std::atomic<bool> GTraceSingleThread::debugTraceEnabled_{false};

// ---------------------------------------------------------------------------
// Id printers

int FCPrintIDBuf(char* buf, int size, uint64_t id) {
  if (size <= 0) return 0;
  int n = std::snprintf(buf, size, "Thread: %ld ", static_cast<long>(id));
  // snprintf returns the length it wanted, not what it stored. With size 10 and id 12345 the full
  // text has 14 characters, but 9 were stored, so 9 is returned.
  return n < size ? n : size - 1;
}
void FCPrintID(FILE* fp, uint64_t id) {
  char b[64];
  std::fputs((FCPrintIDBuf(b, sizeof b, id), b), fp);
}

int NFSPrintIDBuf(char* buf, int size, uint64_t id) {
  if (size <= 0) return 0;
  uint32_t hi = static_cast<uint32_t>(id >> 32);
  int n = std::snprintf(buf, size, "%d.%d.%d.%d[%#lx] ", int(hi >> 24), int((hi >> 16) & 255),
                        int((hi >> 8) & 255), int(hi & 255),
                        static_cast<unsigned long>(id & 0xffffffffu));
  return n < size ? n : size - 1;
}
void NFSPrintID(FILE* fp, uint64_t id) {
  char b[64];
  std::fputs((NFSPrintIDBuf(b, sizeof b, id), b), fp);
}

int QoxPrintIDBuf(char* buf, int size, uint64_t id) {
  if (size <= 0) return 0;
  // The text is emptied before the test below, because QoxPrintID prints the buffer whatever this
  // function returns.
  buf[0] = 0;
  // Only ids whose top two bits are 01 carry an address; others print as nothing. In
  // 0x40001F900A000001 the top bits are 01, bits 32 to 47 give port 0x1F90 = 8080, and the low
  // half is the address 0x0A000001.
  if ((id >> 62) != 1) return 0;
  uint32_t ip = static_cast<uint32_t>(id);
  int n = std::snprintf(buf, size, "%s ", IpPort(ip, uint16_t(id >> 32)).c_str());
  return n < size ? n : size - 1;
}
void QoxPrintID(FILE* fp, uint64_t id) {
  char b[64];
  std::fputs((QoxPrintIDBuf(b, sizeof b, id), b), fp);
}

// Makes arbitrary bytes printable: a byte outside printable ASCII becomes \x and two hex digits.
// The backslash is escaped too, as \x5c, so an escape in the output can't be confused with literal
// text. Null or empty input gives "(nil)".
char* DumpPrintableString(const char* src, size_t srcLen, char* dst, size_t dstLen) {
  if (dst == nullptr || dstLen == 0) return dst;
  if (src == nullptr || srcLen == 0) {
    std::snprintf(dst, dstLen, "%s", "(nil)");
    return dst;
  }
  static const char hex[] = "0123456789abcdef";
  size_t o = 0;
  for (size_t i = 0; i < srcLen; i++) {
    unsigned char c = static_cast<unsigned char>(src[i]);
    bool plain = c >= 0x20 && c < 0x7f && c != '\\';
    size_t need = plain ? 1 : 4;
    // The extra 1 is the terminator. An escape is written whole or not at all: for "ab" and a line
    // feed with dstLen 6, the escape would need 2 + 4 + 1 = 7 bytes, so the result is "ab".
    if (o + need + 1 > dstLen) break;
    if (plain) {
      dst[o++] = static_cast<char>(c);
    } else {
      dst[o++] = '\\';
      dst[o++] = 'x';
      dst[o++] = hex[c >> 4];
      dst[o++] = hex[c & 15];
    }
  }
  dst[o] = 0;
  return dst;
}

// ---------------------------------------------------------------------------
// The message formatter

namespace {

// Appends to a fixed buffer and cuts what does not fit. len_ stays at or below cap_ - 1 and each
// Put ends with a terminator, so the text is a valid string after it. With a capacity of 0 nothing
// is written. The constructor itself does not terminate the buffer.
class TextOut {
 public:
  TextOut(char* out, size_t cap) : out_(out), cap_(cap) {}
  void Put(const char* s, size_t n) {
    if (cap_ == 0) return;
    size_t room = cap_ - 1 - len_;
    if (n > room) n = room;
    std::memcpy(out_ + len_, s, n);
    len_ += n;
    out_[len_] = 0;
  }
  void Put(const char* s) { Put(s, std::strlen(s)); }
  void Printf(const char* spec, ...) __attribute__((format(printf, 2, 3))) {
    char tmp[600];
    va_list ap;
    va_start(ap, spec);
    int n = std::vsnprintf(tmp, sizeof tmp, spec, ap);
    va_end(ap);
    if (n > 0) Put(tmp, n < int(sizeof tmp) ? size_t(n) : sizeof tmp - 1);
  }
  size_t len() const { return len_; }

 private:
  char* out_;
  size_t cap_;
  size_t len_ = 0;
};

std::string Decimal(long v) {
  char b[24];
  std::snprintf(b, sizeof b, "%ld", v);
  return b;
}

struct Arg {
  bool isStr;
  uint64_t num;
  char str[GTraceSingleThread::kStringSlot];
};

// The arguments of an entry in printed order; false when type and length disagree.
bool CollectArgs(uint8_t type, uint8_t length, const uint64_t* words, Arg* args, int* count) {
  // The type byte says how the words are laid out. Types up to 16 are that many numbers; the
  // others hold strings of eight words each, followed by the remaining words as numbers. Type 0x12
  // with length 19 means two strings in words 0 to 15 and three numbers in words 16 to 18.
  int ns = 0, nn = 0;
  bool numsFirst = false;
  if (type <= 16) {
    nn = type;
  } else if (type == 0x11 || type == 0x12) {
    ns = type - 0x10;
    nn = length - 8 * ns;
  } else if (type == 0x13) {
    ns = 4;
  } else if (type == 0x14) {
    ns = 3;
  } else if (type == 0x15 || type == 0x16) {
    ns = type - 0x14;
    nn = length - 8 * ns;
    // This changes only the printed order; the numbers still lie behind the strings in memory.
    // With type 0x15 and length 10, words 8 and 9 become the first two arguments and the string in
    // words 0 to 7 the third.
    numsFirst = true;
    if (nn < 1) return false;
  } else {
    return false;
  }
  // A loaded entry may hold any bytes, so the counts must add up before words are read. At most 16
  // numbers and, beside them, two strings make 18 arguments, which fits the caller's array of 20.
  if (nn < 0 || nn > 16 || 8 * ns + nn != length) return false;
  int k = 0;
  auto addNums = [&] {
    for (int i = 0; i < nn; i++) {
      args[k].isStr = false;
      args[k++].num = words[8 * ns + i];
    }
  };
  if (numsFirst) addNums();
  for (int i = 0; i < ns; i++) {
    const char* slot = reinterpret_cast<const char*>(words + 8 * i);
    // The search stops one byte short of the slot, so a slot without a terminator still yields a
    // string that fits in Arg::str with its own.
    size_t l = strnlen(slot, GTraceSingleThread::kStringSlot - 1);
    args[k].isStr = true;
    std::memcpy(args[k].str, slot, l);
    args[k++].str[l] = 0;
  }
  if (!numsFirst) addNums();
  *count = k;
  return true;
}

}  // namespace

// Expands a format in the printf manner, but from stored words instead of variable arguments. Each
// conversion is rebuilt with limited width and precision and given to snprintf with one value of
// the matching C type. Output is cut to cap - 1 characters and the stored length is returned. A
// null format gives an empty text, and a damaged argument layout gives the bare format with a
// note.
size_t FormatTraceMessage(char* out, size_t cap, const char* fmt, uint8_t type, uint8_t length,
                          const uint64_t* words) {
  TextOut o(out, cap);
  if (cap > 0) out[0] = 0;
  if (fmt == nullptr) return 0;
  if (type == 0) {  // no arguments: the format as it is
    o.Put(fmt);
    return o.len();
  }
  Arg args[20];
  int nargs = 0;
  if (!CollectArgs(type, length, words, args, &nargs)) {
    o.Put(fmt);
    o.Put(" (damaged entry)");
    return o.len();
  }
  int next = 0;
  auto takeNum = [&](uint64_t* v) -> bool {
    // A missing argument or a string where a number is due is stepped over, so that the
    // conversions after it still meet their own arguments.
    if (next >= nargs || args[next].isStr) {
      next++;
      return false;
    }
    *v = args[next++].num;
    return true;
  };
  const char* p = fmt;
  while (*p) {
    if (*p != '%') {
      const char* q = std::strchr(p, '%');
      size_t n = q ? size_t(q - p) : std::strlen(p);
      o.Put(p, n);
      p += n;
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      o.Put("%", 1);
      p++;
      continue;
    }
    // A conversion: rebuild it with bounded width and precision.
    std::string spec = "%";
    while (*p && std::strchr("-+ #0'", *p)) spec += *p++;
    bool bad = false;
    // Reads a width or precision, from the digits or, for a star, from the next argument, and
    // clamps it to 0 to 256. The limit keeps results inside the 600 bytes of TextOut::Printf: the
    // largest double with %.256f takes 309 + 1 + 256 = 566 characters.
    auto number = [&](bool star) {
      long v = 0;
      if (star) {
        uint64_t w = 0;
        if (!takeNum(&w)) bad = true;
        v = static_cast<int>(w);
        p++;
      } else {
        while (*p >= '0' && *p <= '9') {
          // Once v reaches 100000 further digits are skipped but still consumed, so a long run of
          // digits can't overflow; the clamp below brings the value to 256 anyway.
          if (v < 100000) v = v * 10 + (*p - '0');
          p++;
        }
      }
      if (v < 0) v = 0;
      if (v > 256) v = 256;
      return v;
    };
    if (*p == '*' || (*p >= '0' && *p <= '9')) spec += Decimal(number(*p == '*'));
    if (*p == '.') {
      p++;
      spec += '.';
      spec += Decimal(number(*p == '*'));
    }
    std::string len;
    while (*p && std::strchr("hlqjztL", *p)) len += *p++;
    char conv = *p;
    // The format ends inside a conversion, so its remainder is shown as it stands. Stepping on
    // would move p past the terminator.
    if (conv == 0) {
      o.Put(start);
      break;
    }
    p++;
    uint64_t w = 0;
    // Inside this switch, continue means the conversion is dealt with and the outer loop goes on.
    // A break means its argument was missing or of the wrong kind, and leads to the "(?)" mark
    // below.
    switch (conv) {
      case 'd':
      case 'i': {
        if (bad || !takeNum(&w)) break;
        if (len == "hh") {
          o.Printf((spec + "hhd").c_str(), static_cast<signed char>(w));
        } else if (len == "h") {
          o.Printf((spec + "hd").c_str(), static_cast<short>(w));
        } else if (len.empty()) {
          o.Printf((spec + "d").c_str(), static_cast<int>(w));
        } else {
          // Longer length modifiers are all printed as long long, since an argument occupies a
          // full 64-bit word. The shorter cases above cut the word back to the type the format
          // names.
          o.Printf((spec + "lld").c_str(), static_cast<long long>(w));
        }
        continue;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        if (bad || !takeNum(&w)) break;
        std::string c(1, conv);
        if (len == "hh") {
          o.Printf((spec + "hh" + c).c_str(), static_cast<unsigned char>(w));
        } else if (len == "h") {
          o.Printf((spec + "h" + c).c_str(), static_cast<unsigned short>(w));
        } else if (len.empty()) {
          o.Printf((spec + c).c_str(), static_cast<unsigned>(w));
        } else {
          o.Printf((spec + "ll" + c).c_str(), static_cast<unsigned long long>(w));
        }
        continue;
      }
      case 'c':
        if (bad || !takeNum(&w)) break;
        o.Printf((spec + "c").c_str(), static_cast<int>(static_cast<unsigned char>(w)));
        continue;
      case 'p':
        if (bad || !takeNum(&w)) break;
        o.Printf((spec + "p").c_str(), reinterpret_cast<void*>(static_cast<uintptr_t>(w)));
        continue;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A': {
        if (bad || !takeNum(&w)) break;
        double d;
        // The word holds the bit pattern of the double, so it is copied bytewise; a cast would
        // convert the integer value instead.
        std::memcpy(&d, &w, sizeof d);
        o.Printf((spec + conv).c_str(), d);
        continue;
      }
      case 's':
        if (bad || next >= nargs || !args[next].isStr || len == "l") {
          next++;
          break;
        }
        o.Printf((spec + "s").c_str(), args[next++].str);
        continue;
      case 'n':  // never written through
        next++;
        continue;
      default:
        o.Put(start, size_t(p - start));
        continue;
    }
    o.Put("(?)");
  }
  return o.len();
}

// ---------------------------------------------------------------------------
// GTraceSingleThread

namespace {

// An entry at off that lies wholly in the first `limit` bytes of the buffer.
const GTraceSingleThread::Entry* CheckedEntry(const uint8_t* buf, uint32_t size, uint32_t limit,
                                              uint32_t off) {
  using Entry = GTraceSingleThread::Entry;
  // The offset is widened to 64 bits before adding, so one near the top of the 32-bit range can't
  // wrap around and pass. The header must lie inside the limit before its fields are read below.
  if (buf == nullptr || limit > size || off % 8 != 0 || uint64_t{off} + sizeof(Entry) > limit) {
    return nullptr;
  }
  const Entry* e = reinterpret_cast<const Entry*>(buf + off);
  uint64_t end = uint64_t{off} + sizeof(Entry) + 8 * uint64_t{e->length};
  // nextEntry has to equal the end computed from the length, which is how AllocEntry sets it. This
  // ties the link to the entry's size, and a forward walk following it moves ahead at each step
  // and must end.
  if (e->length > 32 || end > limit || e->nextEntry != end) return nullptr;
  return e;
}

std::once_flag g_atexitOnce;
void FlushAtExit() { GT.FlushOutputAtExit(); }

}  // namespace

GTraceSingleThread::GTraceSingleThread() : out_(new char[4096]) {}

GTraceSingleThread::~GTraceSingleThread() {
  Flush();
  if (ownFile_ && outfp) std::fclose(outfp);
  std::free(inMemBuffer_);
  std::free(inMemBufferOld_);
}

// Collects output in out_, and flushes first when the new text does not fit. With 4000 bytes
// waiting and a limit of 4096, a write of 200 flushes the 4000 and is then stored at the start. It
// takes no lock itself; callers that share the buffer between threads must hold it.
void GTraceSingleThread::Write(const char* s, size_t n) {
  if (outLen_ + n > flushBufferSize_) Flush();
  // Text as large as the buffer bypasses it. Whatever waited was flushed just before, so the order
  // of the output is kept.
  if (n >= flushBufferSize_) {
    std::fwrite(s, 1, n, Stream());
    return;
  }
  std::memcpy(out_.get() + outLen_, s, n);
  outLen_ += n;
}

void GTraceSingleThread::Flush() {
  FILE* fp = Stream();
  if (outLen_) std::fwrite(out_.get(), 1, outLen_, fp);
  outLen_ = 0;
  std::fflush(fp);
}

void GTraceSingleThread::FlushOutputAtExit() {
  // Never waits: a thread that holds the lock at exit keeps its text.
  if (takeLocks && !traceMtx_.try_lock()) return;
  Flush();
  if (takeLocks) traceMtx_.unlock();
}

void GTraceSingleThread::FlushOutput() {
  Lock();
  Flush();
  Unlock();
}

// Limits the file to reading and writing by its owner. The mode is set on the open stream's
// descriptor, not by name, so it applies to the very file that was opened. A failure is only
// traced and the file stays in use.
static void SetPrivateMode(FILE* fp, const char* name) {
  if (fchmod(fileno(fp), 0600) != 0) {
    int e = errno;
    VELK_TRACE(Global, Err, "Failed to set permissions to file %s, err %s %d\n", name,
               std::strerror(e), e);
  }
}

// Sets up or resets one buffer. If the log file can't be opened, EINVAL is returned and the trace
// memory, its size and the mode stay as they were, though the earlier stream is already gone. On
// success, entries still in memory are discarded without being printed. New memory is allocated
// only by the first AllocEntry.
int GTraceSingleThread::Initialize(uint32_t size, uint8_t mode, bool locks, const char* logFile,
                                   uint32_t maxLogSize) {
  if (std::strcmp(FileIdInfo[FileId::Total], "Total") != 0) {
    VELK_TRACE(Global, Err, "trace: broken source file table\n");
    std::abort();
  }
  std::call_once(g_atexitOnce, [] { std::atexit(FlushAtExit); });
  Lock();  // under the previous setting: another thread may be tracing
  // takeLocks changes before the end of the method, so the unlock must follow the value the lock
  // was taken under. Testing the new one could leave the mutex locked or unlock one that was never
  // taken.
  bool hadLocks = takeLocks;
  Flush();
  flushBufferSize_ = 4096;
  debugTraceEnabled_ = false;
  if (size < kMinSize) size = kMinSize;
  if (ownFile_ && outfp) std::fclose(outfp);
  outfp = nullptr;
  ownFile_ = false;
  shouldRotateLog = false;
  int rc = 0;
  if (logFile != nullptr) {
    std::snprintf(logFileName, sizeof logFileName, "%s", logFile);
    FILE* fp = std::fopen(logFileName, "a");
    if (fp == nullptr) {
      VELK_TRACE(Global, Err, "ERROR(%s) Failed to create log file %s for trace buffer\n",
                 std::strerror(errno), logFileName);
      rc = EINVAL;
    } else {
      SetPrivateMode(fp, logFileName);
      outfp = fp;
      ownFile_ = true;
      // Starting at the threshold makes the first CheckLogSize look at the file at once, which
      // matters because an existing log is appended to.
      lineCount_ = 10000;
      // maxLogSize is the total in MiB over all files. Up to 10240 it is split over 5 files, so
      // 10240 gives 2048 each; 20480 gives 10 files of 2048. A value below 5 would divide to 0,
      // and is raised to 1 below.
      maxNumOfLogFiles_ = maxLogSize <= 10240 ? 5 : int(maxLogSize / 2048);
      maxSizePerLogFile_ = int(maxLogSize / unsigned(maxNumOfLogFiles_));
      if (maxSizePerLogFile_ < 1) maxSizePerLogFile_ = 1;
      shouldRotateLog = true;
    }
  }
  if (rc == 0) {
    traceBufSize_ = size;
    std::free(inMemBuffer_);
    std::free(inMemBufferOld_);
    inMemBuffer_ = inMemBufferOld_ = nullptr;
    oldTraceBufSize_ = 0;
    next_ = current_ = prev_ = lastEntry_ = 0;
    oldNext_ = oldCurrent_ = oldPrev_ = oldLastEntry_ = 0;
    mode_ = mode;
    prevTime_ = timeval{};
    prevTimeBuffer_[0] = 0;
    prevShortSec_ = -1;
  }
  if (hadLocks) traceMtx_.unlock();
  takeLocks = locks;
  return rc;
}

// Reserves an entry and stores the address of its argument words in *words. On success the lock is
// still held, so that the caller can fill the entry undisturbed, and FlushEntry must follow to
// release it. When the buffer can't be allocated the lock is released here and null returned, and
// FlushEntry must not be called.
GTraceSingleThread::Entry* GTraceSingleThread::AllocEntry(uint8_t length, uint64_t** words) {
  Lock();
  if (inMemBuffer_ == nullptr) {
    inMemBuffer_ = static_cast<uint8_t*>(std::malloc(traceBufSize_));
    if (inMemBuffer_ == nullptr) {
      VELK_TRACE(Global, Err, "ERROR Failed to allocate %u for trace buffer\n", traceBufSize_);
      Unlock();
      return nullptr;
    }
  }
  uint32_t need = sizeof(Entry) + 8u * length;
  // A full buffer is emptied before the entry is placed, so entries never wrap around its end. An
  // entry that would end exactly at the end of the buffer also triggers this.
  if (current_ + need >= traceBufSize_) DumpLocked();
  Entry* e = reinterpret_cast<Entry*>(inMemBuffer_ + current_);
  // The links are offsets, not pointers, so they remain valid when the buffer is saved and loaded
  // elsewhere. The first entry sits at 0 and links back to 0, which is where BackwardWalk stops.
  e->prevEntry = prev_;
  prev_ = current_;
  current_ += need;
  e->nextEntry = current_;
  *words = reinterpret_cast<uint64_t*>(e + 1);
  return e;
}

// Gives the local time with four digits after the seconds, in units of 100 microseconds: 123456
// microseconds print as ",1234". The text is kept in a member and reused while second and unit are
// the same; the returned pointer shows new text after the next change.
const char* GTraceSingleThread::LongTime(uint64_t sec, uint64_t usec) {
  uint64_t tenths = usec / 100;
  if (prevTimeBuffer_[0] == 0 || uint64_t(prevTime_.tv_sec) != sec ||
      uint64_t(prevTime_.tv_usec) / 100 != tenths) {
    prevTime_.tv_sec = static_cast<time_t>(sec);
    prevTime_.tv_usec = static_cast<suseconds_t>(usec);
    time_t t = static_cast<time_t>(sec);
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) std::memset(&tm, 0, sizeof tm);
    std::snprintf(prevTimeBuffer_, sizeof prevTimeBuffer_, "%04u-%02u-%02u %02u:%02u:%02u,%04lu",
                  unsigned(tm.tm_year + 1900) % 10000, unsigned(tm.tm_mon + 1) % 100,
                  unsigned(tm.tm_mday) % 100, unsigned(tm.tm_hour) % 100, unsigned(tm.tm_min) % 100,
                  unsigned(tm.tm_sec) % 100, static_cast<unsigned long>(tenths % 10000));
    // The rotation check runs only when the time text changes, and only after it was rebuilt,
    // because RotateLog puts this text in the header line of the new file.
    CheckLogSize();
  }
  return prevTimeBuffer_;
}

// Asks for the file size only once in 10001 calls: 10000 calls count up and the next one looks.
// The flush comes before fstat so that the buffered text is included in the size.
void GTraceSingleThread::CheckLogSize() {
  if (!shouldRotateLog || outfp == nullptr) return;
  if (lineCount_ < 10000) {
    lineCount_++;
    return;
  }
  lineCount_ = 0;
  Flush();
  struct stat st;
  if (fstat(fileno(outfp), &st) != 0) return;
  if (st.st_size / (1024 * 1024) >= maxSizePerLogFile_) RotateLog();
}

// Moves the log to ".1", shifts the older files up by one and opens a new log under the old name.
// If the new file can't be opened, rotation is switched off and outfp stays null.
void GTraceSingleThread::RotateLog() {
  Flush();
  std::fclose(outfp);
  outfp = nullptr;
  ownFile_ = false;
  // The highest number goes first so that no file is overwritten before it has moved. With 5
  // files, .3 becomes .4, .2 becomes .3 and .1 becomes .2, and the former .4 is replaced. Files
  // that don't exist yet make rename fail, which is ignored.
  for (int j = maxNumOfLogFiles_ - 2; j >= 1; j--) {
    char from[1100], to[1100];
    std::snprintf(from, sizeof from, "%s.%d", logFileName, j);
    std::snprintf(to, sizeof to, "%s.%d", logFileName, j + 1);
    std::rename(from, to);
  }
  char first[1100];
  std::snprintf(first, sizeof first, "%s.1", logFileName);
  bool header = true;
  FILE* fp;
  if (std::rename(logFileName, first) != 0) {
    VELK_TRACE(Global, Err, "ERROR (%s) Failed to rotate logfile %s to new logfile %s\n",
               std::strerror(errno), logFileName, first);
    std::fflush(stdout);
    std::fflush(stderr);
    // The log still has its old name here, so it is reopened for appending; mode "w" would erase
    // it. It goes on as the same file and gets no new header line.
    fp = std::fopen(logFileName, "a");
    header = false;
  } else {
    fp = std::fopen(logFileName, "w");
    if (fp) SetPrivateMode(fp, logFileName);
  }
  if (fp == nullptr) {
    VELK_TRACE(Global, Err, "ERROR(%s) Failed to create log file %s for trace buffer\n",
               std::strerror(errno), logFileName);
    shouldRotateLog = false;
    return;
  }
  outfp = fp;
  ownFile_ = true;
  if (header) PrintHeaderLine(prevTimeBuffer_);
}

// Writes nothing and returns 0 when no header was set. The address is printed from its highest
// byte down, so 0x0A000001 reads 10.0.0.1.
int GTraceSingleThread::FormatHeaderLine(char* out, int cap, const char* timeText) {
  if (header_ == nullptr || cap <= 0) return 0;
  TextOut o(out, size_t(cap));
  uint32_t ip = header_->ip;
  o.Printf("%s Program: %s on Host: %s IP: %u.%u.%u.%u, Port: %u, PID: %u\n", timeText,
           header_->program ? header_->program : "NULL",
           header_->hostname ? header_->hostname : "NULL", ip >> 24, (ip >> 16) & 255,
           (ip >> 8) & 255, ip & 255, header_->port, header_->pid);
  return static_cast<int>(o.len());
}

void GTraceSingleThread::PrintHeaderLine(const char* timeText) {
  char line[1024];
  Write(line, size_t(FormatHeaderLine(line, sizeof line, timeText)));
}

// For entries of this process the format word is the address of the text itself. After loading a
// saved buffer it is only a key to look up, and must not be followed as a pointer.
const char* GTraceSingleThread::FormatOf(const Entry* e) {
  if (!loaded_) return reinterpret_cast<const char*>(static_cast<uintptr_t>(e->fmt));
  if (fmtTable_ == nullptr || lookupIndex_ >= fmtRows_) lookupIndex_ = 0;
  if (fmtTable_ == nullptr) return nullptr;
  // The search starts at the row found last and wraps around, so repeats of one format are found
  // at once. With 8 rows and a last hit at 5, it tries 5 to 7 and then 0 to 4.
  for (int pass = 0; pass < 2; pass++) {
    uint32_t from = pass == 0 ? lookupIndex_ : 0;
    uint32_t to = pass == 0 ? fmtRows_ : lookupIndex_;
    for (uint32_t i = from; i < to; i++) {
      if (fmtTable_[i].key == e->fmt) {
        lookupIndex_ = i;
        return fmtTable_[i].val;
      }
    }
  }
  return nullptr;
}

// Builds one full line: time, level, module name or the header's own text, source position, id and
// message. Level, module and file id are range-checked before they index a table, since a loaded
// entry can hold any value. A null fmt is replaced by the format word in hex.
int GTraceSingleThread::FormatLongLine(const Entry* e, const uint64_t* words, const char* fmt,
                                       char* out, int cap) {
  if (cap <= 0) return 0;
  TextOut o(out, size_t(cap));
  char missing[48];
  if (fmt == nullptr) {  // a saved buffer without its format texts
    std::snprintf(missing, sizeof missing, "(format %#llx)",
                  static_cast<unsigned long long>(e->fmt));
    fmt = missing;
  }
  const char* who = (header_ && header_->custmsg) ? header_->custmsg
                    : e->module < Module::Total   ? ModuleInfo[e->module].name
                                                  : "?";
  o.Printf("%s %s %s %s:%u ", LongTime(e->tvSec, e->tvUsec),
           e->level < TraceLevel::Total ? LevelInfo[e->level] : "?", who,
           e->fileId < kFileIdRows ? FileIdInfo[e->fileId] : "unknown", unsigned(e->lineNo));
  if (e->module < Module::Total) {
    char id[64];
    ModuleInfo[e->module].printIDBuf(id, sizeof id, e->userDefID);
    o.Put(id);
  }
  size_t used = o.len();
  // The message leaves room for the line end.
  size_t room = size_t(cap) - used > 1 ? size_t(cap) - used - 1 : 0;
  // With cap 4096 and 100 characters used, room is 3995 and the message takes at most 3994. That
  // leaves 2 bytes for the line end and the terminator, so a cut message still ends its line.
  size_t m = FormatTraceMessage(out + used, room, fmt, e->type, e->length, words);
  TextOut tail(out + used + m, size_t(cap) - used - m);
  tail.Put("\n", 1);
  return static_cast<int>(used + m + tail.len());
}

// Prints the entries below end in the order they were made. It returns false at the first damaged
// entry, because without a valid length the start of the next one is unknown. In an offline dump a
// format that isn't in the table also ends the walk; otherwise FormatLongLine prints a
// placeholder.
bool GTraceSingleThread::ForwardWalk(const uint8_t* buf, uint32_t size, uint32_t end) {
  if (end > size) end = size;
  char line[4096];
  uint32_t off = 0;
  while (off < end) {
    const Entry* e = CheckedEntry(buf, size, end, off);
    if (e == nullptr) {
      if (offline_) {
        Flush();  // the lines before it come first
        std::printf("Damaged trace entry at offset %u; dump stopped\n", off);
      }
      return false;
    }
    const char* fmt = FormatOf(e);
    if (fmt == nullptr && offline_) {
      Flush();
      std::printf("No fmt string found for %p\n",
                  reinterpret_cast<void*>(static_cast<uintptr_t>(e->fmt)));
      PrintFmtTable();
      return false;
    }
    int n = FormatLongLine(e, reinterpret_cast<const uint64_t*>(e + 1), fmt, line, sizeof line);
    Write(line, size_t(n));
    off = e->nextEntry;
  }
  return true;
}

void GTraceSingleThread::PrintFmtTable() {
  std::printf("-------- Format String Dump --------\n");
  for (uint32_t i = 0; i < fmtRows_; i++) {
    std::printf("%p %s\n", reinterpret_cast<void*>(static_cast<uintptr_t>(fmtTable_[i].key)),
                fmtTable_[i].val);
  }
}

// Empties the buffer, printing its entries first only in the default mode; in the continuous modes
// FlushEntry has already printed them. The lock is the caller's business. Entries behind a damaged
// one are dropped, since the positions are reset whatever the walk returned.
void GTraceSingleThread::DumpLocked() {
  if (mode_ == GTraceMode::DEFAULT) {
    // A buffer left by Resize holds the older entries, so it is printed before the current one and
    // then freed.
    if (inMemBufferOld_ != nullptr) {
      ForwardWalk(inMemBufferOld_, oldTraceBufSize_, oldCurrent_);
      std::free(inMemBufferOld_);
      inMemBufferOld_ = nullptr;
      oldTraceBufSize_ = 0;
      oldNext_ = oldCurrent_ = oldPrev_ = oldLastEntry_ = 0;
    }
    if (inMemBuffer_ != nullptr) ForwardWalk(inMemBuffer_, traceBufSize_, current_);
  }
  current_ = next_ = prev_ = 0;
  Flush();
}

void GTraceSingleThread::Dump(bool takeLock) {
  if (takeLock) Lock();
  DumpLocked();
  if (takeLock) Unlock();
}

// Finishes what AllocEntry began and releases the lock it took, on every path. The continuous
// modes print the entry now, and forceFlush also pushes the text out to the stream. In the default
// mode the entry just stays in memory, unless forceFlush asks for a dump of everything.
void GTraceSingleThread::FlushEntry(Entry* e, uint64_t* words, bool forceFlush) {
  const char* fmt = reinterpret_cast<const char*>(static_cast<uintptr_t>(e->fmt));
  char line[4096];
  if (mode_ == GTraceMode::CONTINUOUS) {
    int n = FormatLongLine(e, words, fmt, line, sizeof line);
    Write(line, size_t(n));
    if (forceFlush) Flush();
  } else if (mode_ == GTraceMode::CONTINUOUS_SHORT) {
    TextOut o(line, sizeof line);
    char t[16] = "";
    // The short form shows the time only when the second differs from that of the last line
    // printed this way; other lines start with the file name.
    if (int64_t(e->tvSec) != prevShortSec_) {
      prevShortSec_ = int64_t(e->tvSec);
      time_t s = static_cast<time_t>(e->tvSec);
      struct tm tm;
      if (localtime_r(&s, &tm) == nullptr) std::memset(&tm, 0, sizeof tm);
      std::snprintf(t, sizeof t, "%02u:%02u:%02u ", unsigned(tm.tm_hour) % 100,
                    unsigned(tm.tm_min) % 100, unsigned(tm.tm_sec) % 100);
    }
    o.Printf("%s%s:%u ", t, e->fileId < kFileIdRows ? FileIdInfo[e->fileId] : "unknown",
             unsigned(e->lineNo));
    size_t used = o.len();
    size_t m = FormatTraceMessage(line + used, sizeof line - used, fmt, e->type, e->length, words);
    Write(line, used + m);
    Write("\n", 1);
    if (forceFlush) Flush();
  } else if (forceFlush) {
    DumpLocked();
  }
  Unlock();
}

void GTraceSingleThread::SetMode(uint8_t m) {
  Lock();
  if (m != mode_) {
    if (m == GTraceMode::CONTINUOUS || m == GTraceMode::CONTINUOUS_SHORT) {
      Flush();
      WriteStr(m == GTraceMode::CONTINUOUS ? "Setting continuous mode\n"
                                           : "Setting continuous short mode\n");
      if (header_) {
        PrintHeaderLine(
            LongTime(uint64_t(header_->startTime.tv_sec), uint64_t(header_->startTime.tv_usec)));
      }
      // This has to come before mode_ is changed. DumpLocked looks at the old mode, and prints the
      // waiting entries if that was the default; under the new mode it would drop them.
      DumpLocked();
    } else {
      WriteStr("Unsetting continuous mode\n");
      Flush();
    }
    mode_ = m;
  }
  Unlock();
}

// Replaces the buffer and keeps the former one, with its positions, until the next default-mode
// dump prints it. The new memory is obtained first, so a failure leaves everything as it was.
// Sizes below the minimum are refused here, while Initialize raises them.
int GTraceSingleThread::Resize(uint32_t size) {
  if (size < kMinSize) return EINVAL;
  Lock();
  if (size == traceBufSize_) {
    Unlock();
    return 0;
  }
  uint8_t* nb = static_cast<uint8_t*>(std::malloc(size));
  if (nb == nullptr) {
    VELK_TRACE(Global, Err, "ERROR Failed to allocate new buffer of size %u while resizing", size);
    Unlock();
    return ENOMEM;
  }
  // Only one former buffer is kept. A second resize before a dump frees the earlier one together
  // with its entries.
  std::free(inMemBufferOld_);
  inMemBufferOld_ = inMemBuffer_;
  oldTraceBufSize_ = inMemBuffer_ ? traceBufSize_ : 0;
  oldNext_ = next_;
  oldCurrent_ = current_;
  oldPrev_ = prev_;
  oldLastEntry_ = lastEntry_;
  inMemBuffer_ = nb;
  traceBufSize_ = size;
  next_ = current_ = prev_ = lastEntry_ = 0;
  char msg[96];
  int n = std::snprintf(msg, sizeof msg, "****** Resizing trace buffer new size is %d bytes.\n",
                        int(size));
  Write(msg, size_t(n));
  Flush();
  Unlock();
  return 0;
}

// Sends output to a stream that stays the caller's: it is never closed here, since ownFile_ is
// cleared. Waiting text goes to the previous stream first. Only regular files get the private
// mode; terminals and pipes keep theirs. A null stream changes nothing.
void GTraceSingleThread::SetFile(FILE* fp) {
  if (fp == nullptr) return;
  Lock();
  Flush();
  if (ownFile_ && outfp && outfp != fp) std::fclose(outfp);
  outfp = fp;
  ownFile_ = false;
  shouldRotateLog = false;  // rotation renames our own log file, not the caller's
  int fd = fileno(fp);
  struct stat st;
  if (fd < 0) {
    VELK_TRACE(Global, Err, "%s",
               "Unable to change file permissions as                   fileno operation failed "
               "on the stream");
  } else if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fchmod(fd, 0600) != 0) {
    int e = errno;
    VELK_TRACE(Global, Err, "Failed to set file permissions with err %s %d\n", std::strerror(e), e);
  }
  Unlock();
}

// Both numbers are checked before ModuleInfo is indexed. The callback, if there is one, gets the
// result in either case: -22 for a refused call, 0 for a stored level.
void GTraceSingleThread::SetTraceLevel(int module, int level, void (*callback)(void*, int),
                                       void* arg) {
  VELK_TRACE(Global, Err, "SetTrace(%d, %d)", module, level);
  if (level < 0 || level > TraceLevel::Debug || module < 0 || module >= Module::Total) {
    if (callback) callback(arg, -22);
    return;
  }
  // This flag covers all modules and is only raised here. Setting a module back to a lower level
  // leaves it on until Initialize clears it.
  if (level == TraceLevel::Debug) debugTraceEnabled_ = true;
  ModuleInfo[module].level.store(static_cast<uint8_t>(level), std::memory_order_relaxed);
  if (callback) callback(arg, 0);
}

// Appends lines from the entry at `from` back to older ones, and stops below `floor` or at an
// entry that fails the check. It returns true when the entries ran out and false when the output
// is full.
bool GTraceSingleThread::BackwardWalk(const uint8_t* buf, uint32_t size, uint32_t from,
                                      uint32_t floor, char* out, int length, int* pos) {
  char line[4096];
  uint32_t off = from;
  for (;;) {
    const Entry* e = CheckedEntry(buf, size, size, off);
    if (e == nullptr || off < floor) return true;
    int n =
        FormatLongLine(e, reinterpret_cast<const uint64_t*>(e + 1), FormatOf(e), line, sizeof line);
    int room = length - *pos;
    // The last line is cut to fill the output exactly. With length 100, 80 used and a line of 30,
    // 20 bytes are copied and no terminator follows.
    if (n >= room) {
      std::memcpy(out + *pos, line, size_t(room));
      *pos = length;
      return false;
    }
    std::memcpy(out + *pos, line, size_t(n));
    *pos += n;
    if (off == 0 || e->prevEntry >= off) return true;  // prevEntry always lies below
    off = e->prevEntry;
  }
}

// Fills the caller's buffer with the header line and then the entries, newest first, and returns
// the number of bytes stored. The entries remain in memory. When the result equals length the text
// was cut or just filled the buffer, and there is no terminator.
int GTraceSingleThread::Print(char* buffer, int length) {
  if (buffer == nullptr || length <= 0) return 0;
  Lock();
  int pos = 0;
  bool room = true;
  if (header_) {
    char h[1024];
    int n = FormatHeaderLine(
        h, sizeof h,
        LongTime(uint64_t(header_->startTime.tv_sec), uint64_t(header_->startTime.tv_usec)));
    if (n >= length) {
      std::memcpy(buffer, h, size_t(length));
      Unlock();
      return length;
    }
    std::memcpy(buffer, h, size_t(n));
    pos = n;
  }
  struct Walk {
    const uint8_t* buf;
    uint32_t size, current, prev, last;
  } walks[2] = {{inMemBuffer_, traceBufSize_, current_, prev_, lastEntry_},
                {inMemBufferOld_, oldTraceBufSize_, oldCurrent_, oldPrev_, oldLastEntry_}};
  for (const Walk& w : walks) {
    if (!room || w.buf == nullptr) continue;
    // A prev of 0 can mean either the first entry or none at all, so current tells whether there
    // is anything to print.
    if (w.current > 0) room = BackwardWalk(w.buf, w.size, w.prev, 0, buffer, length, &pos);
    // The earlier round of a saved ring buffer lies above the current round.
    if (room && w.last != 0) {
      room = BackwardWalk(w.buf, w.size, w.last, w.current, buffer, length, &pos);
    }
  }
  if (pos < length) buffer[pos] = 0;
  Unlock();
  return pos;
}

// Installs a copy of a saved buffer, so the caller keeps its own data. The copy is made before
// anything is replaced, and a failed allocation leaves the current state alone. Locking is
// switched off from here on, so the object must then be used by one thread at a time.
int GTraceSingleThread::SetBufferFromMemory(const uint8_t* data, uint32_t size, uint32_t current,
                                            uint32_t next, uint32_t prev, uint32_t lastEntry) {
  if (data == nullptr || size == 0) return EINVAL;
  uint8_t* b = static_cast<uint8_t*>(std::malloc(size));
  if (b == nullptr) {
    std::printf("ERROR in reading trace data. Failed to allocate %u for trace buffer\n", size);
    return ENOMEM;
  }
  std::memcpy(b, data, size);
  takeLocks = false;
  std::free(inMemBuffer_);
  std::free(inMemBufferOld_);
  inMemBuffer_ = b;
  inMemBufferOld_ = nullptr;
  traceBufSize_ = size;
  oldTraceBufSize_ = 0;
  // Offsets are taken as given; every walk checks them against the buffer.
  current_ = current;
  next_ = next;
  prev_ = prev;
  lastEntry_ = lastEntry;
  oldNext_ = oldCurrent_ = oldPrev_ = oldLastEntry_ = 0;
  mode_ = GTraceMode::DEFAULT;
  header_ = nullptr;
  loaded_ = true;  // format words are addresses of another process
  return 0;
}

int GTraceSingleThread::SetBuffer(const char* file, uint32_t size, uint32_t current, uint32_t next,
                                  uint32_t prev, uint32_t lastEntry) {
  if (file == nullptr || size == 0) return EINVAL;
  FILE* fp = std::fopen(file, "rb");
  if (fp == nullptr) {
    std::printf("ERROR in reading trace data. Invalid file : %s\n", file);
    return EINVAL;
  }
  uint8_t* b = static_cast<uint8_t*>(std::malloc(size));
  if (b == nullptr) {
    std::fclose(fp);
    std::printf("ERROR in reading trace data. Failed to allocate %u for trace buffer\n", size);
    return ENOMEM;
  }
  size_t got = std::fread(b, 1, size, fp);
  std::fclose(fp);
  int rc = EINVAL;
  // A file shorter than size is refused, because the rest of the memory would be uninitialised. A
  // longer file is accepted, and only its first size bytes are used.
  if (got != size) {
    std::printf("ERROR in reading trace data. Failed to read %u bytes. instead read %ld bytes\n",
                size, static_cast<long>(got));
  } else {
    rc = SetBufferFromMemory(b, size, current, next, prev, lastEntry);
  }
  // SetBufferFromMemory made its own copy, so this one is freed on success as well.
  std::free(b);
  return rc;
}

// Prints the loaded entries to stdout with the given format texts. The table is only borrowed and
// is forgotten before returning, so it has to live just as long as the call. The result is 0 even
// when the walk stopped early; the reason is then in the output.
int GTraceSingleThread::DumpWithFormats(const Fmt* table, uint32_t rows) {
  Flush();
  outfp = stdout;
  ownFile_ = false;
  shouldRotateLog = false;
  fmtTable_ = table;
  fmtRows_ = rows;
  lookupIndex_ = 0;
  offline_ = true;
  if (inMemBuffer_ != nullptr) ForwardWalk(inMemBuffer_, traceBufSize_, current_);
  Flush();
  offline_ = false;
  fmtTable_ = nullptr;
  fmtRows_ = 0;
  return 0;
}

// Reads a table of formats, one per line: a hex key, one space and the text. "0x4a10 open %s"
// gives the key 0x4a10 and the text "open %s". If the file has fewer than `lines` lines, nothing
// is dumped and EINVAL is returned.
int GTraceSingleThread::Dump(const char* fmtFile, uint32_t lines) {
  FILE* fp = fmtFile ? std::fopen(fmtFile, "r") : nullptr;
  if (fp == nullptr) {
    std::printf("ERROR in dumping trace data. Invalid format string file : %s\n",
                fmtFile ? fmtFile : "(null)");
    return EINVAL;
  }
  std::vector<Fmt> table;
  char line[512];
  while (table.size() < lines && std::fgets(line, sizeof line, fp) != nullptr) {
    Fmt f{};
    char* end = nullptr;
    // The C library may print a null pointer as "(nil)" for %p, which strtoull can't read as a
    // number, so it is taken as key 0.
    if (std::strncmp(line, "(nil)", 5) == 0) {
      f.key = 0;
      end = line + 5;
    } else {
      f.key = std::strtoull(line, &end, 16);
    }
    if (end && *end == ' ') end++;
    size_t n = end ? std::strcspn(end, "\n") : 0;
    if (n > sizeof f.val - 1) n = sizeof f.val - 1;
    if (end) std::memcpy(f.val, end, n);
    f.val[n] = 0;
    table.push_back(f);
    // A line longer than the read size continues into the next read: skip it.
    if (std::strchr(line, '\n') == nullptr) {
      int c;
      while ((c = std::fgetc(fp)) != EOF && c != '\n') {
      }
    }
  }
  std::fclose(fp);
  if (table.size() < lines) {
    std::printf("ERROR in dumping trace data. Failed to read %d lines instead read %d lines : %s\n",
                int(lines), int(table.size()), fmtFile);
    return EINVAL;
  }
  return DumpWithFormats(table.data(), uint32_t(table.size()));
}

// ---------------------------------------------------------------------------
// GTrace

GTrace::~GTrace() {
  shutdown_ = true;
  {
    // FlusherThread holds this mutex from its test of shutdown_ until it sleeps. Taking it here
    // means the notification can't fall between the two and be lost, which would delay the join by
    // up to 60 seconds.
    std::lock_guard<std::mutex> g(flusherMtx_);
    flusherCv_.notify_all();
  }
  if (flusherStarted_) pthread_join(flusher_, nullptr);
}

// With a count of 0 or 1 the single built-in buffer is used, and can be set up again later. For
// more, each buffer writes its own log file: the name "trace" with 3 buffers gives trace-0,
// trace-1 and trace-2.
int GTrace::Initialize(uint32_t size, uint8_t mode, bool takeLocks, const char* logFile,
                       uint32_t maxLogSize, uint8_t thrCount) {
  if (thrCount <= 1) {
    thrCount_ = 1;
    return gtSingleObj.Initialize(size, mode, takeLocks, logFile, maxLogSize);
  }
  if (flusherStarted_ || !GTArray.empty()) return EINVAL;  // buffers are set up once
  std::vector<std::unique_ptr<GTraceSingleThread>> bufs;
  for (int i = 0; i < thrCount; i++) {
    bufs.emplace_back(new GTraceSingleThread);
    char name[257];
    if (logFile) std::snprintf(name, sizeof name, "%s-%d", logFile, i);
    int rc = bufs.back()->Initialize(size, mode, takeLocks, logFile ? name : nullptr, maxLogSize);
    if (rc != 0) return rc;
  }
  // The buffers are installed only after every one was initialised. An earlier failure returns
  // with the local list, which frees them and leaves this object unchanged.
  GTArray = std::move(bufs);
  thrCount_ = thrCount;
  // The flusher dumps buffers that other threads are writing to, so it is started only when they
  // take locks. If the thread can't be created the call still succeeds, and buffers are then
  // dumped only when full or on request.
  if (takeLocks) {
    shutdown_ = false;
    flusherStarted_ = pthread_create(&flusher_, nullptr, FlusherMain, this) == 0;
  }
  return 0;
}

GTraceSingleThread* GTrace::Buffer(int i) {
  if (thrCount_ <= 1 || GTArray.empty()) return &gtSingleObj;
  // An index outside the array falls back to the first buffer, so ForCaller gets a usable one even
  // for a queue number that has none of its own.
  if (i < 0 || i >= int(GTArray.size())) i = 0;
  return GTArray[size_t(i)].get();
}

GTraceSingleThread* GTrace::ForCaller() {
  if (thrCount_ <= 1) return &gtSingleObj;
  return Buffer(static_cast<int>(g_Dispatch.MyCpuQid()));
}

void GTrace::SetMode(uint8_t mode) {
  for (int i = 0; i < thrCount_; i++) Buffer(i)->SetMode(mode);
}

// Stops at the first buffer that fails; those before it keep their new size.
int GTrace::Resize(uint32_t size) {
  for (int i = 0; i < thrCount_; i++) {
    int rc = Buffer(i)->Resize(size);
    if (rc) return rc;
  }
  return 0;
}

void GTrace::Dump(bool takeLock) {
  for (int i = 0; i < thrCount_; i++) Buffer(i)->Dump(takeLock);
}

void GTrace::SetFile(FILE* fp) {
  for (int i = 0; i < thrCount_; i++) Buffer(i)->SetFile(fp);
}

void GTrace::FlushOutput() {
  for (int i = 0; i < thrCount_; i++) Buffer(i)->FlushOutput();
}

void GTrace::FlushOutputAtExit() {
  for (int i = 0; i < thrCount_; i++) Buffer(i)->FlushOutputAtExit();
}

void GTrace::SetHeader(const GTraceSingleThread::Header* h) {
  for (int i = 0; i < thrCount_; i++) Buffer(i)->SetHeader(h);
}

void* GTrace::FlusherMain(void* arg) {
  FlusherThread(arg);
  return nullptr;
}

void GTrace::FlusherThread(void* arg) {
  GTrace* gt = static_cast<GTrace*>(arg);
  std::unique_lock<std::mutex> lk(gt->flusherMtx_);
  // Every 60 seconds, not at once: the buffers hold nothing worth writing yet.
  while (!gt->flusherCv_.wait_for(lk, std::chrono::seconds(60),
                                  [gt] { return gt->shutdown_.load(); })) {
    // The mutex is free during the dump, so a shutdown can be announced meanwhile. It isn't
    // missed, as wait_for tests the condition before it sleeps again. No last dump is made once
    // shutdown is seen.
    lk.unlock();
    gt->Dump(true);
    lk.lock();
  }
}

}  // namespace velk::fs
