/* The usual flow of a libhdfs program, against a running cluster (VELK_HOME
 * names it): write, flush, tell, exists, read, seek, pread, append, path
 * information, listing, hosts, owner, mode and times, rename, delete. Every
 * result is checked; the first wrong one ends the program with status 1.
 *
 *   hdfs_flow [directory]      (default: /flow)
 */
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "velk/hdfs.h"

/* The do/while (0) wrapper makes the macro one statement, so it also works as the body of a loop
   or if without braces. cond is evaluated once, which matters because most conditions here are the
   library call itself. The printed errno is only what the last failing call left behind. exit(1)
   skips the deletes at the end, so a failed run can leave its files on the cluster. */
#define CHECK(cond)                                                                       \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      fprintf(stderr, "hdfs_flow:%d: %s failed (errno %d: %s)\n", __LINE__, #cond, errno, \
              strerror(errno));                                                           \
      exit(1);                                                                            \
    }                                                                                     \
  } while (0)

/* Byte i of the test file's content. */
static char Pattern(long i) { return (char)('a' + (i * 7 + i / 8192) % 26); }

int main(int argc, char** argv) {
  const char* dir = argc > 1 ? argv[1] : "/flow";
  char path[512], moved[512];
  snprintf(path, sizeof(path), "%s/sub/data.bin", dir);
  /* One level above path, so the later rename moves the file between directories as well as
     changing its name. */
  snprintf(moved, sizeof(moved), "%s/moved.bin", dir);

  hdfsFS fs = hdfsConnect("default", 0);
  CHECK(fs != NULL);

  /* Write: a size that is no multiple of the 128 KiB pieces or 8 KiB blocks. */
  const long size = 3 * 131072 + 12345;
  char* data = malloc(size);
  char* back = malloc(size);
  CHECK(data != NULL && back != NULL);
  /* The quotient in Pattern shifts the letters by one per 8 KiB block: byte 8192 is 'p' (57345 %
     26 = 15), where 7 * i alone would give 'o'. Data from the wrong block therefore shows up in
     memcmp. */
  for (long i = 0; i < size; i++) data[i] = Pattern(i);
  /* No step creates dir or dir/sub beforehand, so this open depends on the library making missing
     parents. */
  hdfsFile out = hdfsOpenFile(fs, path, O_WRONLY | O_CREAT, 0, 0, 0);
  CHECK(out != NULL);
  CHECK(hdfsWrite(fs, out, data, 1000) == 1000);
  CHECK(hdfsTell(fs, out) == 1000);
  /* The second piece starts at byte 1000, so the writer has to join unaligned pieces without a
     gap. */
  CHECK(hdfsWrite(fs, out, data + 1000, (tSize)(size - 1000)) == size - 1000);
  CHECK(hdfsWrite(fs, out, data, 0) == 0);
  CHECK(hdfsFlush(fs, out) == 0);
  CHECK(hdfsTell(fs, out) == size);
  CHECK(hdfsCloseFile(fs, out) == 0);
  CHECK(hdfsExists(fs, path) == 0);

  /* Read, seek, pread. */
  hdfsFile in = hdfsOpenFile(fs, path, O_RDONLY, 0, 0, 0);
  CHECK(in != NULL);
  CHECK(hdfsAvailable(fs, in) == size);
  CHECK(hdfsRead(fs, in, back, 5) == 5);
  CHECK(memcmp(back, data, 5) == 0);
  CHECK(hdfsSeek(fs, in, 70000) == 0);
  /* Bytes 70000 to 269999 cross the 128 KiB boundaries at 131072 and 262144. */
  CHECK(hdfsRead(fs, in, back, 200000) == 200000);
  CHECK(memcmp(back, data + 70000, 200000) == 0);
  CHECK(hdfsTell(fs, in) == 270000);
  /* Starts two bytes before the 8 KiB boundary at 8192, so the result is joined from two blocks. */
  CHECK(hdfsPread(fs, in, 8190, back, 4100) == 4100);
  CHECK(memcmp(back, data + 8190, 4100) == 0);
  /* A positioned read must not move the handle's own position. */
  CHECK(hdfsTell(fs, in) == 270000);
  CHECK(hdfsSeek(fs, in, 0) == 0);
  long got = 0;
  for (;;) {
    /* If reads come back full, six of them give 393216 bytes and the seventh stops at the end of
       the file with 12345, which exactly fills back. */
    tSize n = hdfsRead(fs, in, back + got, 65536);
    CHECK(n >= 0);
    if (n == 0) break;
    got += n;
    CHECK(got <= size);
  }
  CHECK(got == size);
  CHECK(memcmp(back, data, size) == 0);
  CHECK(hdfsRead(fs, in, back, 10) == 0);
  /* Reading beyond the end counts as end of file, not as an error. */
  CHECK(hdfsPread(fs, in, size + 100, back, 10) == 0);
  struct hdfsReadStatistics* st = NULL;
  CHECK(hdfsFileGetReadStatistics(in, &st) == 0);
  /* Positioned reads count too, by bytes delivered: 5 + 200000 + 4100 + 405561 = 609666. The reads
     at the end add nothing. */
  CHECK(st->totalBytesRead == (uint64_t)(5 + 200000 + 4100 + size));
  CHECK(st->totalShortCircuitBytesRead == 0 && st->totalZeroCopyBytesRead == 0);
  CHECK(hdfsReadStatisticsGetRemoteBytesRead(st) ==
        (int64_t)(st->totalBytesRead - st->totalLocalBytesRead));
  hdfsFileFreeReadStatistics(st);
  /* Cleared so that an EINVAL left by an earlier call cannot satisfy the next check. */
  errno = 0;
  CHECK(hdfsWrite(fs, in, data, 1) == -1 && errno == EINVAL);
  CHECK(hdfsCloseFile(fs, in) == 0);

  /* Append after the old end. */
  out = hdfsOpenFile(fs, path, O_WRONLY | O_APPEND, 0, 0, 0);
  CHECK(out != NULL);
  CHECK(hdfsTell(fs, out) == size);
  CHECK(hdfsWrite(fs, out, "tail", 4) == 4);
  CHECK(hdfsCloseFile(fs, out) == 0);
  in = hdfsOpenFile(fs, path, O_RDONLY, 0, 0, 0);
  CHECK(in != NULL);
  /* Asks for 100 bytes but only 6 remain: two old ones and the four appended, which shows that the
     join has neither gap nor overlap. */
  CHECK(hdfsPread(fs, in, size - 2, back, 100) == 6);
  CHECK(memcmp(back, data + size - 2, 2) == 0 && memcmp(back + 2, "tail", 4) == 0);
  errno = 0;
  CHECK(hdfsRead(fs, in, back, -1) == -1 && errno == EINVAL);
  CHECK(hdfsCloseFile(fs, in) == 0);

  /* Path information and listing. */
  hdfsFileInfo* info = hdfsGetPathInfo(fs, path);
  CHECK(info != NULL);
  CHECK(info->mKind == kObjectKindFile);
  CHECK(info->mSize == size + 4);
  /* Compared byte for byte, so the directory argument must be spelled the way the library returns
     names. */
  CHECK(strcmp(info->mName, path) == 0);
  hdfsFreeFileInfo(info, 1);
  char sub[512];
  snprintf(sub, sizeof(sub), "%s/sub", dir);
  /* Starts at -1 so that a count of 1 can only come from the call. */
  int n = -1;
  hdfsFileInfo* list = hdfsListDirectory(fs, sub, &n);
  CHECK(list != NULL && n == 1);
  CHECK(strcmp(list[0].mName, path) == 0 && list[0].mSize == size + 4);
  hdfsFreeFileInfo(list, n);

  /* Hosts: one list per chunk of the range, each with a host. */
  char*** hosts = hdfsGetHosts(fs, path, 0, size + 4);
  CHECK(hosts != NULL);
  CHECK(hosts[0] != NULL && hosts[0][0] != NULL && hosts[0][0][0] != '\0');
  hdfsFreeHosts(hosts);
  /* The range starts 96 bytes past the end of the file, so there is no chunk to report. */
  CHECK(hdfsGetHosts(fs, path, size + 100, 10) == NULL);
  CHECK(hdfsGetNameContainerSizeBytes(fs, path) >= 0);

  /* Owner, mode, times. */
  struct passwd* pw = getpwuid(getuid());
  struct group* gr = getgrgid(getgid());
  CHECK(pw != NULL && gr != NULL);
  char user[256], group[256];
  /* getpwuid and getgrgid may return static storage that a later lookup overwrites, so the names
     are copied before the library is called again. */
  snprintf(user, sizeof(user), "%s", pw->pw_name);
  snprintf(group, sizeof(group), "%s", gr->gr_name);
  CHECK(hdfsChown(fs, path, user, group) == 0);
  CHECK(hdfsChmod(fs, path, 0640) == 0);
  /* Modification time comes first. The two values differ by 100 seconds so that swapped arguments
     are caught below. */
  CHECK(hdfsUtime(fs, path, 1700000000, 1700000100) == 0);
  info = hdfsGetPathInfo(fs, path);
  CHECK(info != NULL);
  CHECK(strcmp(info->mOwner, user) == 0 && strcmp(info->mGroup, group) == 0);
  CHECK((info->mPermissions & 0777) == 0640);
  CHECK(info->mLastMod == 1700000000 && info->mLastAccess == 1700000100);
  hdfsFreeFileInfo(info, 1);

  /* Overwrite: the old content is gone. */
  out = hdfsOpenFile(fs, path, O_WRONLY, 0, 0, 0);
  CHECK(out != NULL);
  /* Opening without O_APPEND emptied the file, so three bytes at offset 10 make it 13 long; kept
     content would leave it at 405565. The handle's position stays 0. */
  CHECK(hdfsPwrite(fs, out, 10, "xyz", 3) == 3);
  CHECK(hdfsTell(fs, out) == 0);
  CHECK(hdfsCloseFile(fs, out) == 0);
  info = hdfsGetPathInfo(fs, path);
  CHECK(info != NULL && info->mSize == 13);
  hdfsFreeFileInfo(info, 1);

  /* Rename and delete. */
  CHECK(hdfsRename(fs, path, moved) == 0);
  CHECK(hdfsExists(fs, path) == -1);
  CHECK(hdfsExists(fs, moved) == 0);
  CHECK(hdfsDelete(fs, moved, 0) == 0);
  CHECK(hdfsExists(fs, moved) == -1);
  /* Recursive because dir/sub is still there. This removes the whole directory named on the
     command line, including anything else in it, and lets the next run start from nothing. */
  CHECK(hdfsDelete(fs, dir, 1) == 0);
  CHECK(hdfsExists(fs, dir) == -1);
  CHECK(hdfsDisconnect(fs) == 0);
  free(data);
  free(back);
  printf("flow ok\n");
  return 0;
}
