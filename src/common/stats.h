// Stats: the statistics record of a node's processes, in one fixed layout of
// unsigned 64-bit counters so that a monitor can read it from a System V
// shared-memory segment. This library keeps its own zeroed record, reached
// through serverStats, in which only the RPC engine counts (the rpc group);
// the counters are incremented without locks.
#ifndef VELK_COMMON_STATS_H_
#define VELK_COMMON_STATS_H_

#include <cstddef>
#include <cstdint>

namespace velk::fs {

// Seven 8-byte counters make 56 bytes without padding. Order counts as much as size: swapping two
// fields keeps the 56 bytes and passes the asserts, yet a monitor reading by offset would get the
// other counter.
struct CpuStats {
  uint64_t cpuCount;
  uint64_t uptime;
  uint64_t idle;
  uint64_t user;
  uint64_t nice;
  uint64_t sys;
  uint64_t wio;
};
// Checking each group beside its definition stops the build at the group that grew or shrank,
// before its change shifts the groups after it in Stats.
static_assert(sizeof(CpuStats) == 56, "CpuStats size");
struct DiskStats {
  uint64_t diskCount;
  uint64_t readOps;
  uint64_t readKBytes;
  uint64_t writeOps;
  uint64_t writeKBytes;
};
static_assert(sizeof(DiskStats) == 40, "DiskStats size");
struct MemoryStats {
  uint64_t totalMB;
  uint64_t usedMB;
  uint64_t cached;
  uint64_t shared;
  uint64_t buffers;
  uint64_t swapTotal;
  uint64_t swapFree;
};
static_assert(sizeof(MemoryStats) == 56, "MemoryStats size");
// The arrays lie one after the other, not interleaved. Each takes 8 * 8 = 64 bytes, so pktsIn[2]
// is at 128 + 16 = 144 in the group and at 152 + 144 = 296 in Stats.
struct NetworkStats {
  // Takes no room in the record itself but sizes all four arrays: a value of 9 would add 32 bytes
  // and move the later groups.
  static constexpr int numIfs = 8;
  uint64_t bytesIn[numIfs];
  uint64_t bytesOut[numIfs];
  uint64_t pktsIn[numIfs];
  uint64_t pktsOut[numIfs];
};
static_assert(sizeof(NetworkStats) == 256, "NetworkStats size");
// A single field that still holds its place: netw ends at 152 + 256 = 408 and fs must begin at
// 416.
struct LocalDiskStats {
  uint64_t flags;
};
static_assert(sizeof(LocalDiskStats) == 8, "LocalDiskStats size");
struct FileserverStats {
  uint64_t reads;
  uint64_t readBytes;
  uint64_t localReads;
  uint64_t localReadBytes;
  uint64_t writes;
  uint64_t writeBytes;
  uint64_t localWrites;
  uint64_t localWriteBytes;
  uint64_t readCacheHits;
  uint64_t readCacheMisses;
  uint64_t readAheadIOS;
  uint64_t readAheadBlocks;
  uint64_t readAheadSessions;
  uint64_t uncacheBlocks;
  uint64_t penalizedReadAheads;
  uint64_t slowReads;
  uint64_t outOfWindowReads;
  uint64_t randomReads;
  uint64_t verySlowReads;
  uint64_t raNone;
  uint64_t raMedium;
  uint64_t raLarge;
  uint64_t raJumbo;
  uint64_t compressedBlocks;
  uint64_t unCompressedBlocks;
  uint64_t compressFailedBlocks;
  uint64_t bulkWrites;
  uint64_t bulkWriteBytes;
  uint64_t shmats;
  uint64_t shmdts;
  uint64_t advUncacheBlocks;
  // Follows 31 single counters, so it starts at 248 in the group and at 416 + 248 = 664 in Stats.
  // Turning its first slot into a named field just before it, with the length cut to 21, keeps the
  // 424 bytes and the other offsets.
  uint64_t stats[22];
};
static_assert(sizeof(FileserverStats) == 424, "FileserverStats size");
// The two entries for one index lie 7 * 8 = 56 bytes apart; miss[0] is at 840 + 56 = 896 in Stats.
struct CacheStats {
  uint64_t lookups[7];
  uint64_t miss[7];
};
static_assert(sizeof(CacheStats) == 112, "CacheStats size");
// 21 counters make 168 bytes, which ends the group at 952 + 168 = 1120, where rpc starts.
struct CleanerStats {
  uint64_t iDirties;
  uint64_t dataDirties;
  uint64_t metaDirties;
  uint64_t nonRemapDirties;
  uint64_t numDataCleans;
  uint64_t numMetaCleans;
  uint64_t numNonRemapCleans;
  uint64_t numICleans;
  uint64_t iReqCleans;
  uint64_t dReqCleans;
  uint64_t dReqBCleans;
  uint64_t aReqCleans;
  uint64_t numBlocksLeft;
  uint64_t fileLockConflicts;
  uint64_t numFlushAttempts;
  uint64_t numIncompleteCleaners;
  uint64_t allDfRefs;
  uint64_t numFifoRetrails;
  uint64_t emptyDirtyFiles;
  uint64_t numFlushedContainers;
  uint64_t numContainerFlushes;
};
static_assert(sizeof(CleanerStats) == 168, "CleanerStats size");
struct RpcStats {
  uint64_t callsRecd;
  uint64_t bytesRecd;
  uint64_t callsMade;
  uint64_t bytesSent;
  uint64_t localCallsRecd;
  uint64_t pokes;
  uint64_t falsePokes;
};
static_assert(sizeof(RpcStats) == 56, "RpcStats size");
// Counts and byte totals alternate: eight fields for reads, eight for writes in the same order,
// then two for trims. A write field therefore lies 64 bytes after its read twin.
struct IoStats {
  uint64_t reads;
  uint64_t readBytes;
  uint64_t readsInode;
  uint64_t readInodeBytes;
  uint64_t readsBTree;
  uint64_t readBTreeBytes;
  uint64_t readsData;
  uint64_t readDataBytes;
  uint64_t writes;
  uint64_t writeBytes;
  uint64_t writesInode;
  uint64_t writeInodeBytes;
  uint64_t writesBTree;
  uint64_t writeBTreeBytes;
  uint64_t writesData;
  uint64_t writeDataBytes;
  uint64_t trims;
  uint64_t trimBytes;
};
static_assert(sizeof(IoStats) == 144, "IoStats size");
struct LogStats {
  uint64_t logFlushes;
  uint64_t forceFlushes;
  uint64_t freeSpace;
  uint64_t cleanerSpace;
  uint64_t spaceConsumed;
  uint64_t numTxns;
  uint64_t icLogWaiters;
  uint64_t logSpaceWaiters;
};
static_assert(sizeof(LogStats) == 64, "LogStats size");
struct BTreeStats {
  uint64_t cachehits;
  uint64_t cachemisses;
  uint64_t logbytes;
  uint64_t lookups;
  uint64_t inserts;
  uint64_t deletes;
  uint64_t reorgs;
  uint64_t splits;
  uint64_t merges;
  uint64_t cows;
};
static_assert(sizeof(BTreeStats) == 80, "BTreeStats size");
struct TaskTrackerStats {
  uint64_t totalMapSlots;
  uint64_t runningMaps;
  uint64_t totalReduceSlots;
  uint64_t runningReducers;
};
static_assert(sizeof(TaskTrackerStats) == 32, "TaskTrackerStats size");
struct ResyncStats {
  uint64_t resyncCount;
  uint64_t inodeResyncCount;
  uint64_t blocksReadCount;
  uint64_t numReadReqs;
  uint64_t numBulkReadReqs;
  uint64_t timedoutBulkReadReqs;
  uint64_t msgSentCount;
  uint64_t bytesSentCount;
  uint64_t restoreCount;
  uint64_t bytesReceivedCount;
  uint64_t msgReceivedCount;
  uint64_t throttleThreads;
  uint64_t throttleTimeCount;
};
static_assert(sizeof(ResyncStats) == 104, "ResyncStats size");
struct LoadStats {
  uint64_t load_one_perc;
  uint64_t load_five_perc;
  uint64_t load_fifteen_perc;
  uint64_t proc_run;
};
static_assert(sizeof(LoadStats) == 32, "LoadStats size");
struct FileServerAddStats {
  uint64_t servercapacitysizemb;
  uint64_t serveravailablesizemb;
  uint64_t serverusedsizemb;
  uint64_t totalvelkdisks;
  uint64_t faileddisks;
};
static_assert(sizeof(FileServerAddStats) == 40, "FileServerAddStats size");
// 46 counters, 368 bytes. As the last group it can grow at its end without moving an existing
// offset: one more counter makes it 376 and Stats 2048, and only the two size asserts need the new
// numbers.
struct DBStats {
  uint64_t tabletLoads;
  uint64_t resvFree;
  uint64_t resvWaits;
  uint64_t checkAndPutRpcs;
  uint64_t putRpcs;
  uint64_t incrementRpcs;
  uint64_t appendRpcs;
  uint64_t tabletPuts;
  uint64_t bucketWrites;
  uint64_t bucketWriteBytes;
  uint64_t flushes;
  uint64_t forceFlushes;
  uint64_t segFlushes;
  uint64_t curFullCompacts;
  uint64_t fullCompacts;
  uint64_t miniCompacts;
  uint64_t segCreates;
  uint64_t spillCreates;
  uint64_t getRpcs;
  uint64_t tabletGets;
  uint64_t bucketGets;
  uint64_t segGets;
  uint64_t spillGets;
  uint64_t bloomskips;
  uint64_t valueCacheUsedSize;
  uint64_t valueCacheLookups;
  uint64_t valueCacheHits;
  uint64_t valueCacheFills;
  uint64_t scanRpcs;
  uint64_t scanRpcRows;
  uint64_t tabletScans;
  uint64_t bucketScans;
  uint64_t segScans;
  uint64_t spillScans;
  uint64_t spillScanRows;
  uint64_t ldbReads;
  uint64_t blockReads;
  uint64_t splitBlockedPuts;
  uint64_t scanRASegments;
  uint64_t scanRASpills;
  uint64_t scanRAAdviseRanges;
  uint64_t scanRABlocks;
  uint64_t scanRASessions;
  uint64_t importSegmentRpcs;
  uint64_t importBucketRpcs;
  uint64_t getPartitionSplitsRpcs;
};
static_assert(sizeof(DBStats) == 368, "DBStats size");

// The largest statistics record a segment is made for.
constexpr int MaxStatsSize = 4096;

// The groups are held by value and the functions are static, so an object is nothing but counters
// and can be read straight from segment memory. A virtual function would add a hidden pointer and
// break the layout. Neither function touches serverStats; the caller gets a raw address to cast.
// CreateShm attaches a segment that already exists and can be opened as it stands, so its counters
// carry on instead of starting at zero.
struct Stats {
  CpuStats cpu;
  DiskStats disk;
  MemoryStats mem;
  NetworkStats netw;
  LocalDiskStats localdisk;
  FileserverStats fs;
  CacheStats cache;
  CleanerStats cleaner;
  RpcStats rpc;
  IoStats io;
  LogStats log;
  BTreeStats btree;
  TaskTrackerStats tt;
  ResyncStats resync;
  LoadStats load;
  FileServerAddStats fsadd;
  DBStats db;

  // Creates (or recreates) the segment of `size` bytes under `key` with mode
  // 0666 and attaches it. A segment under the key that cannot be opened for
  // reading and writing is removed and made anew. Null on failure, with a
  // message on standard output.
  static void* CreateShm(int key, int size);
  // Attaches the existing segment under `key`. Null on failure, with a
  // message on standard output.
  static void* AttachShm(int key, int size);
};

// Each offset is the one before plus that group's size, such as mem at 56 + 40 = 96. A group
// inserted in the middle fails the asserts for those after it, which is the sign that readers of
// the segment would break too.
static_assert(offsetof(Stats, cpu) == 0, "cpu offset");
static_assert(offsetof(Stats, disk) == 56, "disk offset");
static_assert(offsetof(Stats, mem) == 96, "mem offset");
static_assert(offsetof(Stats, netw) == 152, "netw offset");
static_assert(offsetof(Stats, localdisk) == 408, "localdisk offset");
static_assert(offsetof(Stats, fs) == 416, "fs offset");
static_assert(offsetof(Stats, cache) == 840, "cache offset");
static_assert(offsetof(Stats, cleaner) == 952, "cleaner offset");
static_assert(offsetof(Stats, rpc) == 1120, "rpc offset");
static_assert(offsetof(Stats, io) == 1176, "io offset");
static_assert(offsetof(Stats, log) == 1320, "log offset");
static_assert(offsetof(Stats, btree) == 1384, "btree offset");
static_assert(offsetof(Stats, tt) == 1464, "tt offset");
static_assert(offsetof(Stats, resync) == 1496, "resync offset");
static_assert(offsetof(Stats, load) == 1600, "load offset");
static_assert(offsetof(Stats, fsadd) == 1632, "fsadd offset");
static_assert(offsetof(Stats, db) == 1672, "db offset");
// The last group ends at 1672 + 368 = 2040, which is 255 counters with no tail padding.
static_assert(sizeof(Stats) == 2040, "Stats size");
// 2040 of the 4096 bytes are taken, which leaves room for 257 more counters. This checks the type
// only; the size of a segment is whatever the caller passes to CreateShm.
static_assert(sizeof(Stats) <= MaxStatsSize, "Stats fits its segment");
// falsePokes follows six counters, so it is at 1120 + 48 = 1168. Unlike the size asserts, this
// also notices when that field changes places within its group.
static_assert(offsetof(Stats, rpc) + offsetof(RpcStats, falsePokes) == 1168,
              "rpc.falsePokes offset");

// The process's statistics record; points at the library's own zeroed record.
extern Stats* serverStats;

}  // namespace velk::fs

#endif  // VELK_COMMON_STATS_H_
