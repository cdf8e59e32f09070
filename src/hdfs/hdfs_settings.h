// The process-wide settings of the C API, read once from core-site.xml by the
// first connect. Fields keep their values at load when the file is missing,
// unreadable or not well-formed; a number out of the int32 (or, for block
// sizes, int64) range is no setting.
#ifndef VELK_HDFS_HDFS_SETTINGS_H_
#define VELK_HDFS_HDFS_SETTINGS_H_

#include <cstdint>
#include <string>

namespace velk::fs::hdfs {

struct Settings {
  bool disableNameCache = false;
  bool jaggregateWrites = true;
  int32_t memPoolSize = 2560;
  int32_t rpcTimeout = 0;
  bool traceSet = false;
  std::string trace;
  bool disableLocalIO = false;
  bool readBuffering = true;
  int32_t slowOpsThreshold = 0;
  uint64_t chunkSize = 0;
  bool chunkSizePresentInConf = false;
  int32_t globalUmask = 18;  // the mask 022, kept as the decimal number
  bool umaskPresentInConf = false;
  // "fs.velk.threads" as read (0: none); the writer count is chosen by
  // WriterThreads.
  int32_t configuredThreads = 0;
  // "fs.velk.read.spans.inflight": spans of one read out at once (0: not
  // set, the client's 4); "fs.velk.readahead.bytes": the window of hdfsRead
  // and of the Java stream reads (-1: not set, 1 MiB; 0: no read-ahead).
  int32_t readSpansInFlight = 0;
  int64_t readAheadBytes = -1;
  bool workingDirSet = false;
  std::string workingDir;  // "fs.velk.working.dir" as written (last one wins)
};

// The path of core-site.xml: $VELK_HOME (else "/opt/velk/") followed by
// "/hadoop/hadoop-0.20.2/conf/core-site.xml".
std::string CoreSitePath();

// Reads the properties of the file at `path` into *s (in document order, later
// properties override earlier ones but for the block-size and umask rules).
// Returns false when the file could not be loaded or parsed (*s unchanged).
bool ReadCoreSite(const std::string& path, Settings* s);

// The writer thread count for the first initialisation: `requested` (from
// hdfsSetThreads) when above 0, else "fs.velk.threads" when at least 1, else 8
// with write aggregation and 32 without.
int32_t WriterThreads(int32_t requested, const Settings& s);

}  // namespace velk::fs::hdfs

#endif  // VELK_HDFS_HDFS_SETTINGS_H_
