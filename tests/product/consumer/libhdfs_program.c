/* A program written for libhdfs: it includes "hdfs.h" as libhdfs programs do
 * and uses the common calls. Without a cluster it only checks that the calls
 * link and that a bad argument fails as libhdfs callers expect. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

#include "hdfs.h"

int main(int argc, char** argv) {
  (void)argv;
  if (argc > 1) { /* never taken: the calls only have to link */
    hdfsFS fs = hdfsConnect("default", 0);
    hdfsFile f = hdfsOpenFile(fs, "/f", O_WRONLY, 0, 0, 0);
    hdfsWrite(fs, f, "x", 1);
    hdfsFlush(fs, f);
    hdfsCloseFile(fs, f);
    int n = 0;
    hdfsFreeFileInfo(hdfsListDirectory(fs, "/", &n), n);
    hdfsDisconnect(fs);
  }
  errno = 0;
  if (hdfsExists(NULL, "/") != -1 || errno != EINVAL) {
    fprintf(stderr, "unexpected result from the installed library\n");
    return 1;
  }
  puts("ok");
  return 0;
}
