/* A short tour of the C API: connect to the default cluster, write a file,
 * read it back, list its directory, rename it and delete it.
 *
 *   hdfs_example [directory]      (default: /velk-example)
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "velk/hdfs.h"

static int fail(const char* what) {
  fprintf(stderr, "hdfs_example: %s failed: %s\n", what, strerror(errno));
  return 1;
}

int main(int argc, char** argv) {
  const char* dir = argc > 1 ? argv[1] : "/velk-example";
  char path[1024], moved[1024];
  snprintf(path, sizeof(path), "%s/hello.txt", dir);
  snprintf(moved, sizeof(moved), "%s/hello-renamed.txt", dir);

  hdfsFS fs = hdfsConnect("default", 0);
  if (fs == NULL) return fail("hdfsConnect(\"default\")");
  printf("connected to the default cluster\n");

  if (hdfsCreateDirectory(fs, dir) != 0) return fail("hdfsCreateDirectory");
  printf("created directory %s\n", dir);

  const char* text = "Hello from the Velk C API!\n";
  hdfsFile out = hdfsOpenFile(fs, path, O_WRONLY, 0, 0, 0);
  if (out == NULL) return fail("hdfsOpenFile for writing");
  tSize wrote = hdfsWrite(fs, out, text, (tSize)strlen(text));
  if (wrote != (tSize)strlen(text)) return fail("hdfsWrite");
  if (hdfsFlush(fs, out) != 0) return fail("hdfsFlush");
  if (hdfsCloseFile(fs, out) != 0) return fail("hdfsCloseFile");
  printf("wrote %d bytes to %s\n", (int)wrote, path);

  char buf[256];
  hdfsFile in = hdfsOpenFile(fs, path, O_RDONLY, 0, 0, 0);
  if (in == NULL) return fail("hdfsOpenFile for reading");
  tSize got = hdfsRead(fs, in, buf, (tSize)sizeof(buf) - 1);
  if (got < 0) return fail("hdfsRead");
  buf[got] = '\0';
  hdfsCloseFile(fs, in);
  printf("read back %d bytes: %s", (int)got, buf);
  if (got != wrote || memcmp(buf, text, (size_t)got) != 0) {
    fprintf(stderr, "hdfs_example: the data read back differ from the data written\n");
    return 1;
  }

  if (hdfsRename(fs, path, moved) != 0) return fail("hdfsRename");
  printf("renamed %s to %s\n", path, moved);

  int n = 0;
  hdfsFileInfo* list = hdfsListDirectory(fs, dir, &n);
  if (list == NULL) return fail("hdfsListDirectory");
  printf("listing of %s (%d entries):\n", dir, n);
  for (int i = 0; i < n; i++) {
    printf("  %c %6lld %s\n", (char)list[i].mKind, (long long)list[i].mSize, list[i].mName);
  }
  hdfsFreeFileInfo(list, n);

  if (hdfsDelete(fs, dir, 1) != 0) return fail("hdfsDelete");
  printf("deleted %s\n", dir);
  if (hdfsExists(fs, dir) == 0) {
    fprintf(stderr, "hdfs_example: %s still exists after the delete\n", dir);
    return 1;
  }
  hdfsDisconnect(fs);
  printf("done\n");
  return 0;
}
