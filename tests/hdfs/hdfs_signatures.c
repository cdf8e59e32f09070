/* Redeclares every function of the C API with the libhdfs types: a prototype
 * in velk/hdfs.h that drifts from them makes this file fail to compile. */
#include "velk/hdfs.h"

/* C accepts a repeated declaration only if its type is compatible with the first. Parameter names
   are not compared, and typedefs count as the types they stand for. A function added to the header
   needs a line here to be compared. The void matters: before C23, empty parentheses leave the
   parameters unspecified and could match a function that takes some. */
struct hdfsBuilder* hdfsNewBuilder(void);
int hdfsBuilderConfSetStr(struct hdfsBuilder* bld, const char* key, const char* val);
void hdfsBuilderSetForceNewInstance(struct hdfsBuilder* bld);
void hdfsBuilderSetNameNode(struct hdfsBuilder* bld, const char* nn);
void hdfsBuilderSetNameNodePort(struct hdfsBuilder* bld, tPort port);
void hdfsBuilderSetUserName(struct hdfsBuilder* bld, const char* userName);
void hdfsBuilderSetKerbTicketCachePath(struct hdfsBuilder* bld, const char* kerbTicketCachePath);
void hdfsFreeBuilder(struct hdfsBuilder* bld);
hdfsFS hdfsBuilderConnect(struct hdfsBuilder* bld);
hdfsFS hdfsConnect(const char* nn, tPort port);
hdfsFS hdfsConnectAsUser(const char* nn, tPort port, const char* user);
hdfsFS hdfsConnectNewInstance(const char* nn, tPort port);
hdfsFS hdfsConnectAsUserNewInstance(const char* nn, tPort port, const char* user);
int hdfsDisconnect(hdfsFS fs);
int hdfsSetRpcTimeout(int seconds);
int hdfsSetThreads(int threads);
char* hdfsGetWorkingDirectory(hdfsFS fs, char* buffer, size_t bufferSize);
int hdfsSetWorkingDirectory(hdfsFS fs, const char* path);
hdfsFile hdfsOpenFile(hdfsFS fs, const char* path, int flags, int bufferSize, short replication,
                      tSize blocksize);
hdfsFile hdfsOpenFile2(hdfsFS fs, const char* path, int flags, int bufferSize, short replication,
                       tSize blocksize, tSize* nameSizeInBytes);
int hdfsCloseFile(hdfsFS fs, hdfsFile file);
tSize hdfsRead(hdfsFS fs, hdfsFile file, void* buffer, tSize length);
tSize hdfsPread(hdfsFS fs, hdfsFile file, tOffset position, void* buffer, tSize length);
/* const on the pointed-to data is part of the function's type, so dropping it from the header's
   buffer would not compile; hdfsRead takes a plain void* because it fills the buffer. */
tSize hdfsWrite(hdfsFS fs, hdfsFile file, const void* buffer, tSize length);
tSize hdfsPwrite(hdfsFS fs, hdfsFile file, tOffset position, const void* buffer, tSize length);
int hdfsSeek(hdfsFS fs, hdfsFile file, tOffset desiredPos);
tOffset hdfsTell(hdfsFS fs, hdfsFile file);
int hdfsFlush(hdfsFS fs, hdfsFile file);
/* Returns int, unlike hdfsTell with its tOffset, so widening it in the header is a conflict. */
int hdfsAvailable(hdfsFS fs, hdfsFile file);
int hdfsFileGetReadStatistics(hdfsFile file, struct hdfsReadStatistics** stats);
int64_t hdfsReadStatisticsGetRemoteBytesRead(const struct hdfsReadStatistics* stats);
void hdfsFileFreeReadStatistics(struct hdfsReadStatistics* stats);
int hdfsExists(hdfsFS fs, const char* path);
int hdfsDelete(hdfsFS fs, const char* path, int recursive);
int hdfsRename(hdfsFS fs, const char* oldPath, const char* newPath);
int hdfsCreateDirectory(hdfsFS fs, const char* path);
int hdfsCreateDirectory2(hdfsFS fs, const char* path, tSize* nameSizeInBytes);
hdfsFileInfo* hdfsListDirectory(hdfsFS fs, const char* path, int* numEntries);
hdfsFileInfo* hdfsGetPathInfo(hdfsFS fs, const char* path);
void hdfsFreeFileInfo(hdfsFileInfo* info, int numEntries);
int hdfsChown(hdfsFS fs, const char* path, const char* owner, const char* group);
int hdfsChmod(hdfsFS fs, const char* path, short mode);
/* Both times have the same type, so swapping them would still compile; hdfs_flow.c tells them
   apart with different values. */
int hdfsUtime(hdfsFS fs, const char* path, tTime mtime, tTime atime);
int hdfsCopy(hdfsFS srcFS, const char* src, hdfsFS dstFS, const char* dst);
int hdfsMove(hdfsFS srcFS, const char* src, hdfsFS dstFS, const char* dst);
int hdfsSetReplication(hdfsFS fs, const char* path, int16_t replication);
char*** hdfsGetHosts(hdfsFS fs, const char* path, tOffset start, tOffset length);
void hdfsFreeHosts(char*** blockHosts);
tOffset hdfsGetDefaultBlockSize(hdfsFS fs);
tOffset hdfsGetDefaultBlockSizeAtPath(hdfsFS fs, const char* path);
tOffset hdfsGetCapacity(hdfsFS fs);
tOffset hdfsGetUsed(hdfsFS fs);
tSize hdfsGetNameContainerSizeBytes(hdfsFS fs, const char* path);

/* The types themselves. */
_Static_assert(sizeof(tSize) == 4 && (tSize)-1 < 0, "tSize is int32_t");
/* Converting -1 to an unsigned type gives its largest value, so the comparison with 0 tests
   signedness, which sizeof cannot show. */
_Static_assert(sizeof(tOffset) == 8 && (tOffset)-1 < 0, "tOffset is int64_t");
/* In 16 unsigned bits -1 becomes 65535, which is greater than 0; a signed type would keep -1 and
   fail. */
_Static_assert(sizeof(tPort) == 2 && (tPort)-1 > 0, "tPort is uint16_t");
/* Compares the size only, not signedness. */
_Static_assert(sizeof(tTime) == sizeof(time_t), "tTime is time_t");
_Static_assert(kObjectKindFile == 'F' && kObjectKindDirectory == 'D', "object kinds");
/* Four counters of 8 bytes make 32, so adding or removing one fails here, while reordering them
   does not. */
_Static_assert(sizeof(struct hdfsReadStatistics) == 32, "four uint64 counters");
