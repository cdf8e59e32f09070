/* Writes a file's bytes, read through the C API, to standard output: the
 * second front end the Java file tests compare their reads with. VELK_HOME
 * names the cluster.
 *
 *   jni_hdfs_cat PATH
 */
#include <fcntl.h>
#include <stdio.h>

#include "velk/hdfs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: jni_hdfs_cat PATH\n");
    return 2;
  }
  hdfsFS fs = hdfsConnect("default", 0);
  if (fs == NULL) {
    perror("hdfsConnect");
    return 1;
  }
  hdfsFile f = hdfsOpenFile(fs, argv[1], O_RDONLY, 0, 0, 0);
  if (f == NULL) {
    perror("hdfsOpenFile");
    return 1;
  }
  static char buf[100000]; /* no multiple of the 8 KiB pages */
  for (;;) {
    tSize n = hdfsRead(fs, f, buf, (tSize)sizeof buf);
    if (n < 0) {
      perror("hdfsRead");
      return 1;
    }
    if (n == 0) break;
    if (fwrite(buf, 1, (size_t)n, stdout) != (size_t)n) return 1;
  }
  if (hdfsCloseFile(fs, f) != 0) return 1;
  return fflush(stdout) == 0 ? 0 : 1;
}
