/*
 * The C file-system API of the Velk client library, with the libhdfs function
 * names, types and signatures. The libhdfs functions it has: the connection
 * builder (hdfsNewBuilder, hdfsBuilderConfSetStr, hdfsBuilderSet*,
 * hdfsFreeBuilder, hdfsBuilderConnect), hdfsConnect, hdfsConnectAsUser and
 * their NewInstance forms, hdfsDisconnect, hdfsGet/SetWorkingDirectory,
 * hdfsOpenFile, hdfsCloseFile, hdfsRead, hdfsPread, hdfsWrite, hdfsSeek,
 * hdfsTell, hdfsFlush, hdfsAvailable, hdfsFileGet/FreeReadStatistics,
 * hdfsExists, hdfsDelete, hdfsRename, hdfsCreateDirectory, hdfsListDirectory,
 * hdfsGetPathInfo, hdfsFreeFileInfo, hdfsChown, hdfsChmod, hdfsUtime,
 * hdfsCopy, hdfsMove, hdfsSetReplication, hdfsGetHosts, hdfsFreeHosts,
 * hdfsGetDefaultBlockSize, hdfsGetDefaultBlockSizeAtPath, hdfsGetCapacity and
 * hdfsGetUsed (and the additions below). A libhdfs program that calls only
 * these compiles unchanged, as #include "hdfs.h" or <velk/hdfs.h> with the
 * flags of `pkg-config --cflags velkclient` or of the CMake package, and runs
 * against a Velk cluster. The others (hdfsHFlush, hdfsHSync,
 * hdfsFileIsOpenForWrite, the zero-copy reads, ...) are not here.
 *
 * Behaviour that differs from libhdfs:
 *  - hdfsFS is the client of one cluster. The library keeps one client per
 *    known cluster for the life of the process: a second connect to the same
 *    cluster returns the same handle, and hdfsDisconnect releases nothing.
 *  - hdfsConnect takes a CLDB host name or address and port, or "default"
 *    (any case) for the first cluster of conf/velk-clusters.conf; it does not
 *    parse URIs, and a NULL host gives NULL (there is no local file system).
 *  - The user given to hdfsConnectAsUser, hdfsConnectAsUserNewInstance and
 *    hdfsBuilderSetUserName is not used: calls run as the process user (see
 *    hdfsConnectAsUser). The builder's options are kept but not read, and
 *    hdfsBuilderConnect does not free the builder.
 *  - The working directory is one value for the whole process.
 *  - hdfsOpenFile looks only at O_WRONLY and O_APPEND: without O_WRONLY
 *    (O_RDONLY, and O_RDWR too) the file is opened for reading. O_WRONLY
 *    without O_APPEND creates the file, or truncates an existing one.
 *    blocksize must be 0 or a multiple of 65536. hdfsSeek is allowed on write
 *    streams.
 *  - hdfsAvailable returns the file's size (saturated at INT_MAX), not the
 *    bytes after the position.
 *  - hdfsRename does not parse URIs: each path is taken as given (a relative
 *    one under the working directory).
 *  - hdfsListDirectory of an empty directory returns a non-NULL array with
 *    *numEntries 0; hdfsFreeFileInfo(info, 0) frees it.
 *  - mName of a record is the path, not a URI. mSize of a directory is the
 *    number of its entries, not 0.
 *  - New files get the mode 0777 less the umask, as directories do: 0755 with
 *    the default umask, where libhdfs gives files 0644. The umask is
 *    core-site.xml's dfs.umaskmode (or dfs.umask), read as a decimal number:
 *    18 is the mask 022, and "022" is the mask 026.
 *  - hdfsChown with neither owner nor group, and hdfsUtime with both times 0,
 *    fail with EINVAL; a time of 0 (or below) in hdfsUtime leaves that time
 *    unchanged.
 *  - hdfsCopy, hdfsMove and hdfsSetReplication always fail with EOPNOTSUPP.
 *  - hdfsGetDefaultBlockSize is 268435456 (256 MiB) for every cluster.
 *  - Additions: hdfsOpenFile2, hdfsCreateDirectory2, hdfsPwrite,
 *    hdfsSetRpcTimeout, hdfsSetThreads, hdfsGetNameContainerSizeBytes.
 *
 *  - hdfsDelete refuses a path whose last part is ".", ".." or empty (after
 *    one trailing '/' is cut) with EINVAL, and the root with EBUSY.
 *  - A read handle whose file another process replaced (deleted and created
 *    again, or renamed a new file over it) before the handle gave any of its
 *    bytes reads the new file. Once a read (hdfsRead or hdfsPread) has given
 *    bytes of a file, the handle stays with that file: when it is gone, its
 *    reads fail with ESTALE. No call, and no two calls of one handle, give
 *    bytes of two files. With the read-ahead on (fs.velk.readahead.bytes,
 *    1048576 by default), that ESTALE can come up to 2 seconds late: hdfsRead
 *    goes on giving the gone file's bytes it read ahead (errno 0) while their
 *    read was started less than 2 seconds before, and fails with ESTALE at the
 *    first call that needs bytes it did not read ahead or read ahead 2 or more
 *    seconds ago. hdfsPread, and hdfsRead with fs.velk.readahead.bytes 0, fail
 *    at once.
 *
 * Every function that fails with -1 (or NULL) sets errno, except where noted:
 * ENOENT for a missing path (hdfsExists, hdfsGetPathInfo and hdfsGetHosts
 * too); for a failed connect, the cause: ENOENT when VELK_HOME or its
 * conf/velk-clusters.conf is missing (or the host has no address), EACCES when
 * that file may not be read, EINVAL for a NULL host or one that is no host
 * name or address, EACCES when the cluster refuses the user's ticket (or there
 * is none), else the CLDBs' last error or status. Until
 * conf/velk-clusters.conf has been read, each connect looks for it again; once
 * read, it is not read again. hdfsGetHosts of a range with
 * no byte of the file (an empty file, a start past the end) gives EINVAL.
 * hdfsGetCapacity and hdfsGetUsed ask each CLDB in turn before failing.
 * Settings come from $VELK_HOME/hadoop/hadoop-0.20.2/conf/core-site.xml
 * (VELK_HOME defaults to /opt/velk), read by the first connect.
 */
#ifndef VELK_HDFS_H_
#define VELK_HDFS_H_

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifndef VELK_HDFS_EXPORT
#define VELK_HDFS_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t tSize;   /* size of data for read/write I/O ops */
typedef time_t tTime;    /* time type in seconds */
typedef int64_t tOffset; /* offset within the file */
typedef uint16_t tPort;  /* port */

typedef enum tObjectKind {
  kObjectKindFile = 'F',
  kObjectKindDirectory = 'D',
} tObjectKind;

/* The client of one cluster; valid for the life of the process once returned. */
typedef void* hdfsFS;

struct hdfsFile_internal;
typedef struct hdfsFile_internal* hdfsFile;

struct hdfsBuilder;

/* Information about one file or directory. */
typedef struct {
  tObjectKind mKind;  /* file or directory ('D' only for directories) */
  char* mName;        /* the path */
  tTime mLastMod;     /* last modification time, seconds */
  tOffset mSize;      /* size in bytes */
  short mReplication; /* replication count */
  tOffset mBlockSize; /* block (chunk) size */
  char* mOwner;       /* owner's name (the decimal uid when unknown) */
  char* mGroup;       /* group's name (the decimal gid when unknown) */
  short mPermissions; /* mode bits */
  tTime mLastAccess;  /* last access time, seconds */
} hdfsFileInfo;

struct hdfsReadStatistics {
  uint64_t totalBytesRead;
  uint64_t totalLocalBytesRead;
  uint64_t totalShortCircuitBytesRead; /* always 0 */
  uint64_t totalZeroCopyBytesRead;     /* always 0 */
};

/* ---- Connection builder ---- */
VELK_HDFS_EXPORT struct hdfsBuilder* hdfsNewBuilder(void);
/* 0, or -12 when the option cannot be stored. Options are not used. */
VELK_HDFS_EXPORT int hdfsBuilderConfSetStr(struct hdfsBuilder* bld, const char* key,
                                           const char* val);
VELK_HDFS_EXPORT void hdfsBuilderSetForceNewInstance(struct hdfsBuilder* bld);
/* A CLDB host name or address, or "default". The text is not copied. */
VELK_HDFS_EXPORT void hdfsBuilderSetNameNode(struct hdfsBuilder* bld, const char* nn);
VELK_HDFS_EXPORT void hdfsBuilderSetNameNodePort(struct hdfsBuilder* bld, tPort port);
VELK_HDFS_EXPORT void hdfsBuilderSetUserName(struct hdfsBuilder* bld, const char* userName);
VELK_HDFS_EXPORT void hdfsBuilderSetKerbTicketCachePath(struct hdfsBuilder* bld,
                                                        const char* kerbTicketCachePath);
VELK_HDFS_EXPORT void hdfsFreeBuilder(struct hdfsBuilder* bld);
/* Connects; the builder stays the caller's (free it with hdfsFreeBuilder). */
VELK_HDFS_EXPORT hdfsFS hdfsBuilderConnect(struct hdfsBuilder* bld);

/* ---- Connecting ---- */
VELK_HDFS_EXPORT hdfsFS hdfsConnect(const char* host, tPort port);
/* A user other than the process user is refused (NULL with EPERM) unless the
 * process may act for other users; the process user's own name is accepted. */
VELK_HDFS_EXPORT hdfsFS hdfsConnectAsUser(const char* host, tPort port, const char* user);
VELK_HDFS_EXPORT hdfsFS hdfsConnectNewInstance(const char* host, tPort port);
VELK_HDFS_EXPORT hdfsFS hdfsConnectAsUserNewInstance(const char* host, tPort port,
                                                     const char* user);
/* Releases nothing; 0, or -1 with EINVAL for NULL. */
VELK_HDFS_EXPORT int hdfsDisconnect(hdfsFS fs);
/* 0 before the first connect makes the clients retry until success (hard
 * mount); otherwise 30..904 seconds (below 30: -1 with EINVAL). */
VELK_HDFS_EXPORT int hdfsSetRpcTimeout(int seconds);
/* Writer thread count for the first connect; returns the previous count. */
VELK_HDFS_EXPORT int hdfsSetThreads(int threads);
VELK_HDFS_EXPORT char* hdfsGetWorkingDirectory(hdfsFS fs, char* buffer, size_t bufferSize);
VELK_HDFS_EXPORT int hdfsSetWorkingDirectory(hdfsFS fs, const char* path);

/* ---- Open files ---- */
VELK_HDFS_EXPORT hdfsFile hdfsOpenFile(hdfsFS fs, const char* path, int flags, int bufferSize,
                                       short replication, tSize blocksize);
/* As hdfsOpenFile; *nameSizeInBytes (when given) receives the size of the
 * container that holds the file's name. */
VELK_HDFS_EXPORT hdfsFile hdfsOpenFile2(hdfsFS fs, const char* path, int flags, int bufferSize,
                                        short replication, tSize blocksize,
                                        tSize* nameSizeInBytes);
/* Ends the open and frees the handle; -1 with errno when buffered data could
 * not be written (the handle is freed all the same). */
VELK_HDFS_EXPORT int hdfsCloseFile(hdfsFS fs, hdfsFile file);
/* Reads and writes return the bytes done. One that fails after some bytes were
 * done returns their count (the position moves by it) and the error shows on
 * the next call; -1 with errno only when nothing was done. Writes are
 * buffered: a failure to send them shows in a later hdfsWrite, hdfsFlush or
 * hdfsCloseFile. hdfsPread and hdfsPwrite leave the position as it is, and
 * several threads may hdfsPread one handle at once. Threads may also share a
 * handle's stream: its hdfsRead, hdfsWrite, hdfsSeek and hdfsTell calls take
 * the handle in turn (a call waits for the one in progress), so each read
 * gives the bytes at the position the previous one left. */
VELK_HDFS_EXPORT tSize hdfsRead(hdfsFS fs, hdfsFile file, void* buffer, tSize length);
VELK_HDFS_EXPORT tSize hdfsPread(hdfsFS fs, hdfsFile file, tOffset position, void* buffer,
                                 tSize length);
VELK_HDFS_EXPORT tSize hdfsWrite(hdfsFS fs, hdfsFile file, const void* buffer, tSize length);
VELK_HDFS_EXPORT tSize hdfsPwrite(hdfsFS fs, hdfsFile file, tOffset position, const void* buffer,
                                  tSize length);
VELK_HDFS_EXPORT int hdfsSeek(hdfsFS fs, hdfsFile file, tOffset desiredPos);
VELK_HDFS_EXPORT tOffset hdfsTell(hdfsFS fs, hdfsFile file);
/* Sends the file's buffered data and waits; -1 with errno when that fails. */
VELK_HDFS_EXPORT int hdfsFlush(hdfsFS fs, hdfsFile file);
VELK_HDFS_EXPORT int hdfsAvailable(hdfsFS fs, hdfsFile file);
VELK_HDFS_EXPORT int hdfsFileGetReadStatistics(hdfsFile file, struct hdfsReadStatistics** stats);
VELK_HDFS_EXPORT int64_t
hdfsReadStatisticsGetRemoteBytesRead(const struct hdfsReadStatistics* stats);
VELK_HDFS_EXPORT void hdfsFileFreeReadStatistics(struct hdfsReadStatistics* stats);

/* ---- Names and attributes ---- */
/* 0 when the path exists; -1 with errno otherwise (ENOENT when missing). */
VELK_HDFS_EXPORT int hdfsExists(hdfsFS fs, const char* path);
VELK_HDFS_EXPORT int hdfsDelete(hdfsFS fs, const char* path, int recursive);
VELK_HDFS_EXPORT int hdfsRename(hdfsFS fs, const char* oldPath, const char* newPath);
VELK_HDFS_EXPORT int hdfsCreateDirectory(hdfsFS fs, const char* path);
VELK_HDFS_EXPORT int hdfsCreateDirectory2(hdfsFS fs, const char* path, tSize* nameSizeInBytes);
/* An empty directory gives a non-NULL array and *numEntries 0; release every
 * non-NULL result with hdfsFreeFileInfo(info, *numEntries). */
VELK_HDFS_EXPORT hdfsFileInfo* hdfsListDirectory(hdfsFS fs, const char* path, int* numEntries);
VELK_HDFS_EXPORT hdfsFileInfo* hdfsGetPathInfo(hdfsFS fs, const char* path);
/* Frees numEntries records and the array; 0 frees an empty listing's array;
 * NULL or a negative count: EINVAL, nothing freed. */
VELK_HDFS_EXPORT void hdfsFreeFileInfo(hdfsFileInfo* hdfsInfo, int numEntries);
VELK_HDFS_EXPORT int hdfsChown(hdfsFS fs, const char* path, const char* owner, const char* group);
VELK_HDFS_EXPORT int hdfsChmod(hdfsFS fs, const char* path, short mode);
VELK_HDFS_EXPORT int hdfsUtime(hdfsFS fs, const char* path, tTime mtime, tTime atime);
VELK_HDFS_EXPORT int hdfsCopy(hdfsFS srcFS, const char* src, hdfsFS dstFS, const char* dst);
VELK_HDFS_EXPORT int hdfsMove(hdfsFS srcFS, const char* src, hdfsFS dstFS, const char* dst);
VELK_HDFS_EXPORT int hdfsSetReplication(hdfsFS fs, const char* path, int16_t replication);

/* ---- Block locations, sizes and capacity ---- */
/* One NULL-ended list of host names per chunk of the range, NULL-ended. */
VELK_HDFS_EXPORT char*** hdfsGetHosts(hdfsFS fs, const char* path, tOffset start,
                                      tOffset length);
VELK_HDFS_EXPORT void hdfsFreeHosts(char*** blockHosts);
VELK_HDFS_EXPORT tOffset hdfsGetDefaultBlockSize(hdfsFS fs);
VELK_HDFS_EXPORT tOffset hdfsGetDefaultBlockSizeAtPath(hdfsFS fs, const char* path);
VELK_HDFS_EXPORT tOffset hdfsGetCapacity(hdfsFS fs);
VELK_HDFS_EXPORT tOffset hdfsGetUsed(hdfsFS fs);
/* Saturated at INT32_MAX; 0 on any failure. */
VELK_HDFS_EXPORT tSize hdfsGetNameContainerSizeBytes(hdfsFS fs, const char* path);

#ifdef __cplusplus
}
#endif

#endif /* VELK_HDFS_H_ */
