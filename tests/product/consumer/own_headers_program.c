/* A libhdfs program with headers of its own named export.h and
 * build_version.h in a directory that comes after the library's on the
 * include path: it gets its own, and the library's build version through the
 * library's header. */
#include <build_version.h>
#include <errno.h>
#include <export.h>
#include <stdio.h>
#include <string.h>

#include "hdfs.h"
#include "velk/velk_build_version.h"

#if !defined(OWN_EXPORT_MARK) || !defined(OWN_BUILD_VERSION)
#error "the library's headers shadow the program's own export.h or build_version.h"
#endif

int main(void) {
  errno = 0;
  if (hdfsExists(NULL, "/") != -1 || errno != EINVAL) {
    fprintf(stderr, "unexpected result from the installed library\n");
    return 1;
  }
  const char* v = getVelkBuildVersion();
  if (v == NULL || *v == '\0' || strcmp(OWN_BUILD_VERSION, "own-1") != 0) {
    fprintf(stderr, "no build version from the installed library\n");
    return 1;
  }
  puts("ok");
  return 0;
}
