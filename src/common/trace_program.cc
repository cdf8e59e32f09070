/*
 * Carries out one trace request at a time against a trace object and fills in the reply. Names in
 * a request are first turned into table indexes by linear scans that give -1 for no match, and the
 * handler turns that into a status instead of acting. Whatever the request was, the reply ends
 * with the status and with the mode and size read from buffer 0 after the work. Module levels sit
 * in the shared ModuleInfo table, which reset and info access directly with relaxed atomics.
 */
#include "common/trace_program.h"

#include <strings.h>

#include <memory>
#include <new>

namespace velk::fs {

// The callback runs on the caller's thread before this returns, so the caller must not hold a lock
// that the callback takes. A null callback is skipped.
void GetTracingInfo(void* /*request*/, void (*callback)(void* arg, int err), void* arg) {
  if (callback) callback(arg, 0);
}

const char* GTraceModeName(uint8_t mode) {
  switch (mode) {
    case GTraceMode::DEFAULT:
      return "DEFAULT";
    case GTraceMode::CONTINUOUS:
      return "CONTINUOUS";
    case GTraceMode::CONTINUOUS_SHORT:
      return "CONTINUOUS_SHORT";
    default:
      return "unknown";
  }
}

namespace {

int FindModule(const std::string& name) {
  for (int m = 0; m < Module::Total; m++) {
    if (strcasecmp(ModuleInfo[m].name, name.c_str()) == 0) return m;
  }
  return -1;
}

int FindLevel(const std::string& name) {
  for (int l = 0; l < TraceLevel::Total; l++) {
    if (strcasecmp(LevelInfo[l], name.c_str()) == 0) return l;
  }
  return -1;
}

int FindMode(const std::string& name) {
  // Walks the mode values by number, so a mode added outside DEFAULT..CONTINUOUS_SHORT would not
  // be found here.
  for (uint8_t m = GTraceMode::DEFAULT; m <= GTraceMode::CONTINUOUS_SHORT; m++) {
    if (strcasecmp(GTraceModeName(m), name.c_str()) == 0) return m;
  }
  return -1;
}

}  // namespace

void HandleGTraceRequest(GTrace& gt, const GTraceRequest& req, GTraceResponse* resp) {
  resp->Clear();
  int status = 0;
  GTraceSingleThread* b = gt.Buffer(0);
  switch (req.reqtype()) {
    case dump:
      gt.Dump(true);
      break;
    case setMode: {
      int m = FindMode(req.mode());
      if (m < 0) {
        status = 22;
      } else {
        gt.SetMode(static_cast<uint8_t>(m));
      }
      break;
    }
    case setSize:
      status = req.has_size() ? gt.Resize(req.size()) : 22;
      break;
    case setLevel: {
      int m = FindModule(req.module());
      int l = FindLevel(req.level());
      if (m < 0 || l < 0) {
        status = 22;
      } else {
        // The callback writes its result through a pointer to this local, and the status is read
        // from it right after the call. Either sign is accepted: -22 and 22 both give status 22.
        int err = 0;
        gt.SetTraceLevel(
            m, l, [](void* a, int e) { *static_cast<int*>(a) = e; }, &err);
        status = err < 0 ? -err : err;
      }
      break;
    }
    case reset:
      for (auto& row : ModuleInfo) row.level.store(row.defaultLevel, std::memory_order_relaxed);
      break;
    case info:
      for (const char* l : LevelInfo) resp->add_levels(l);
      for (const auto& row : ModuleInfo) {
        ModuleDetail* d = resp->add_modules();
        d->set_name(row.name);
        uint8_t lv = row.level.load(std::memory_order_relaxed);
        // The stored level is a plain number, so it is checked against the table size before it is
        // used as an index.
        d->set_level(lv < TraceLevel::Total ? LevelInfo[lv] : "unknown");
      }
      break;
    case print: {
      std::unique_ptr<char[]> text(new (std::nothrow) char[kMaxTraceData]);
      if (!text) {
        status = 12;
        break;
      }
      int n = gt.Print(text.get(), kMaxTraceData);
      resp->set_tracedata(text.get(), static_cast<size_t>(n));
      break;
    }
  }
  resp->set_status(status);
  resp->set_mode(GTraceModeName(b->mode()));
  resp->set_size(static_cast<int32_t>(b->size()));
}

}  // namespace velk::fs
