/* A short tour of the C API: connect to the default cluster, make a directory
 * tree, write a file and read it back, look at it, change its attributes,
 * rename and list it, then delete it.
 *
 *   hdfs_example [directory]      (default: /velk-example)
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "velk/hdfs.h"

/* Runs one fixed sequence of file system calls and stops with exit code 1 at the first that fails,
   where fail() prints the step and the text for errno. main builds its paths first, then the steps
   rely on what earlier ones left: the file written under /logs is read back, the tree is renamed
   to /archive, and the second listing looks for it there. At the end the top directory is deleted
   with all it holds. */
static int fail(const char* what) {
  fprintf(stderr, "hdfs_example: %s failed: %s\n", what, strerror(errno));
  return 1;
}

/* dir followed by rest into out; 0, or -1 with ENAMETOOLONG when it does not fit. */
static int join(char* out, size_t size, const char* dir, const char* rest) {
  int n = snprintf(out, size, "%s%s", dir, rest);
  /* snprintf returns the length it needed without the terminator, so n equal to size is already
     too long: 1024 characters do not fit in 1024 bytes. */
  if (n < 0 || (size_t)n >= size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

static void show(const hdfsFileInfo* info) {
  printf("  %c %04o %-8s %-8s %8lld %s\n", (char)info->mKind, info->mPermissions & 07777,
         info->mOwner, info->mGroup, (long long)info->mSize, info->mName);
}

int main(int argc, char** argv) {
  const char* dir = argc > 1 ? argv[1] : "/velk-example";
  char deep[1024], moved[1024], file[1024], logs[1024], inside[1024];
  /* The order matters: file is built from deep, and inside from moved. */
  if (join(deep, sizeof(deep), dir, "/logs/2026/12") != 0 ||
      join(file, sizeof(file), deep, "/hello.txt") != 0 ||
      join(logs, sizeof(logs), dir, "/logs") != 0 ||
      join(moved, sizeof(moved), dir, "/archive") != 0 ||
      join(inside, sizeof(inside), moved, "/2026/12") != 0) {
    return fail("the paths under the directory");
  }

  hdfsFS fs = hdfsConnect("default", 0);
  if (fs == NULL) return fail("hdfsConnect(\"default\")");
  printf("connected to the default cluster\n");

  if (hdfsCreateDirectory(fs, deep) != 0) return fail("hdfsCreateDirectory");
  printf("created %s (and its parents)\n", deep);

  const char* text = "Hello from the Velk C API!\n";
  hdfsFile out = hdfsOpenFile(fs, file, O_WRONLY | O_CREAT, 0, 0, 0);
  if (out == NULL) return fail("hdfsOpenFile for writing");
  tSize len = (tSize)strlen(text);
  if (hdfsWrite(fs, out, text, len) != len) return fail("hdfsWrite");
  /* Closing can still fail for data held back in the client, so its result is checked before the
     file is reported as written. */
  if (hdfsCloseFile(fs, out) != 0) return fail("hdfsCloseFile after writing");
  printf("wrote %d bytes to %s\n", (int)len, file);

  char back[128] = {0};
  hdfsFile in = hdfsOpenFile(fs, file, O_RDONLY, 0, 0, 0);
  if (in == NULL) return fail("hdfsOpenFile for reading");
  /* One byte is held back and the array starts zeroed, so what is read ends in a terminator for
     the %s below. */
  tSize got = hdfsRead(fs, in, back, (tSize)sizeof(back) - 1);
  if (got < 0) return fail("hdfsRead");
  hdfsCloseFile(fs, in);
  if (got != len || memcmp(back, text, (size_t)len) != 0) {
    fprintf(stderr, "hdfs_example: read back %d bytes that differ from what was written\n",
            (int)got);
    return 1;
  }
  printf("read back %d bytes: %s", (int)got, back);

  if (hdfsChmod(fs, dir, 0750) != 0) return fail("hdfsChmod");
  hdfsFileInfo* info = hdfsGetPathInfo(fs, dir);
  if (info == NULL) return fail("hdfsGetPathInfo");
  printf("path info of %s:\n", dir);
  show(info);
  hdfsFreeFileInfo(info, 1);

  if (hdfsRename(fs, logs, moved) != 0) return fail("hdfsRename");
  printf("renamed %s to %s\n", logs, moved);

  int n = 0;
  hdfsFileInfo* list = hdfsListDirectory(fs, dir, &n);
  if (list == NULL) return fail("hdfsListDirectory");
  printf("listing of %s (%d entries):\n", dir, n);
  for (int i = 0; i < n; i++) show(&list[i]);
  /* Has to come before the next listing, which overwrites n: the count must be the one that
     belongs to this list. */
  hdfsFreeFileInfo(list, n);
  list = hdfsListDirectory(fs, inside, &n);
  if (list == NULL) return fail("hdfsListDirectory");
  printf("listing of %s (%d entries):\n", inside, n);
  for (int i = 0; i < n; i++) show(&list[i]);
  hdfsFreeFileInfo(list, n);

  if (hdfsDelete(fs, dir, 1) != 0) return fail("hdfsDelete");
  /* hdfsExists returns 0 when the path is there, so 0 is the failure here. */
  if (hdfsExists(fs, dir) == 0) {
    fprintf(stderr, "hdfs_example: %s still exists after the delete\n", dir);
    return 1;
  }
  printf("deleted %s\n", dir);
  hdfsDisconnect(fs);
  printf("done\n");
  return 0;
}
