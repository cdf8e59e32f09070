/*
 * Loads the XML configuration into a Settings value and picks the writer thread count from it.
 * ReadCoreSite parses the document, copies the caller's Settings and walks the root's child
 * elements, passing each non-empty name with its value to Apply, which converts the text and sets
 * the matching field. A value that is malformed or out of range leaves its field alone, and
 * unknown keys are ignored. The copy replaces the caller's Settings after the whole walk, so a
 * failed load changes nothing.
 */
#include "hdfs/hdfs_settings.h"

#include <strings.h>
#include <tinyxml.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace velk::fs::hdfs {

namespace {

// Leading blanks, an optional sign and decimal digits, as the C library's
// decimal conversion reads them; false when the value does not fit.
bool ReadNumber(const char* text, int64_t lo, int64_t hi, int64_t* out) {
  // strtoll sets errno on overflow but does not clear it on success, so an ERANGE left by an
  // earlier call would reject a good number.
  errno = 0;
  // Where parsing stopped: "12k" reads as 12, while "k" leaves end at text and counts as 0.
  char* end = nullptr;
  long long v = strtoll(text, &end, 10);
  if (errno == ERANGE || v < lo || v > hi) return false;
  *out = end == text ? 0 : v;
  return true;
}

bool ReadInt32(const char* text, int32_t* out) {
  int64_t v;
  if (!ReadNumber(text, INT32_MIN, INT32_MAX, &v)) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// The text of the first child node of the first child element named `name`,
// or null.
const char* ChildText(const TiXmlElement* prop, const char* name) {
  // The returned text belongs to the parsed document and lives no longer than it.
  const TiXmlElement* e = prop->FirstChildElement(name);
  if (e == nullptr) return nullptr;
  const TiXmlNode* n = e->FirstChild();
  return n == nullptr ? nullptr : n->Value();
}

bool Is(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

void Apply(const char* key, const char* val, Settings* s) {
  if (Is(key, "fs.velk.trace")) {
    // Taken as it stands, empty included; no value node means no level.
    s->traceSet = val != nullptr;
    s->trace = val == nullptr ? "" : val;
    return;
  }
  if (val == nullptr || *val == '\0') return;
  int32_t n = 0;
  int64_t big = 0;
  if (Is(key, "fs.velk.disable.namecache")) {
    // A one-way switch: "true" sets it and a later "false" does not clear it.
    if (Is(val, "true")) s->disableNameCache = true;
  } else if (Is(key, "fs.velk.aggregate.writes")) {
    if (Is(val, "false")) s->jaggregateWrites = false;
  } else if (Is(key, "fs.velk.threads")) {
    // Stored without a range check; WriterThreads passes over values below 1.
    if (ReadInt32(val, &n)) s->configuredThreads = n;
  } else if (Is(key, "fs.velk.shmpool.size")) {
    if (ReadInt32(val, &n) && n > 0) s->memPoolSize = n;
  } else if (Is(key, "fs.velk.rpc.timeout")) {
    if (ReadInt32(val, &n) && n > 29) s->rpcTimeout = n;
  } else if (Is(key, "fs.velk.io.remoteonly")) {
    if (Is(val, "true")) s->disableLocalIO = true;
  } else if (Is(key, "fs.velk.readbuffering")) {
    if (Is(val, "false")) s->readBuffering = false;
  } else if (Is(key, "fs.velk.block.size")) {
    if (ReadNumber(val, INT64_MIN, INT64_MAX, &big) && big > 0) {
      s->chunkSize = static_cast<uint64_t>(big);
      s->chunkSizePresentInConf = true;
    }
  } else if (Is(key, "dfs.block.size")) {
    // The first usable dfs.block.size counts, and only while no block size is set;
    // fs.velk.block.size above overwrites it in either order.
    if (!s->chunkSizePresentInConf && ReadNumber(val, INT64_MIN, INT64_MAX, &big) && big > 0) {
      s->chunkSize = static_cast<uint64_t>(big);
      s->chunkSizePresentInConf = true;
    }
  } else if (Is(key, "dfs.umaskmode")) {
    if (ReadInt32(val, &n) && n > 0) {
      s->globalUmask = n;
      s->umaskPresentInConf = true;
    }
  } else if (Is(key, "dfs.umask")) {
    if (!s->umaskPresentInConf && ReadInt32(val, &n) && n > 0) {
      s->globalUmask = n;
      s->umaskPresentInConf = true;
    }
  } else if (Is(key, "fs.velk.working.dir")) {
    s->workingDirSet = true;
    s->workingDir = val;
  } else if (Is(key, "fs.velk.read.spans.inflight")) {
    if (ReadInt32(val, &n) && n > 0) s->readSpansInFlight = n;
  } else if (Is(key, "fs.velk.readahead.bytes")) {
    if (ReadNumber(val, INT64_MIN, INT64_MAX, &big) && big >= 0) s->readAheadBytes = big;
  } else if (Is(key, "fs.velk.slowops.threshold")) {
    if (ReadInt32(val, &n) && n > 0) s->slowOpsThreshold = n;
  }
}

}  // namespace

std::string CoreSitePath() {
  const char* home = getenv("VELK_HOME");
  std::string p = home != nullptr ? home : "/opt/velk/";
  return p + "/hadoop/hadoop-0.20.2/conf/core-site.xml";
}

bool ReadCoreSite(const std::string& path, Settings* s) {
  TiXmlDocument doc;
  if (!doc.LoadFile(path.c_str(), TIXML_ENCODING_UNKNOWN)) return false;
  const TiXmlElement* root = doc.RootElement();
  if (root == nullptr) return false;
  Settings next = *s;
  for (const TiXmlElement* p = root->FirstChildElement(); p != nullptr;
       p = p->NextSiblingElement()) {
    const char* key = ChildText(p, "name");
    if (key == nullptr || *key == '\0') continue;
    Apply(key, ChildText(p, "value"), &next);
  }
  *s = next;
  return true;
}

int32_t WriterThreads(int32_t requested, const Settings& s) {
  // With requested 0 and configuredThreads -4 both tests fail, and aggregation decides between 8
  // and 32.
  if (requested > 0) return requested;
  if (s.configuredThreads >= 1) return s.configuredThreads;
  return s.jaggregateWrites ? 8 : 32;
}

}  // namespace velk::fs::hdfs
