/* Links against the installed library and calls it without a cluster. */
#include <errno.h>
#include <stdio.h>
#include <velk/hdfs.h>

int main(void) {
  errno = 0;
  if (hdfsGetDefaultBlockSize(NULL) != -1 || errno != EINVAL) {
    fprintf(stderr, "unexpected result from the installed library\n");
    return 1;
  }
  puts("ok");
  return 0;
}
