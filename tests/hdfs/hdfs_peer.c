/* A second libhdfs program beside the test's own process, on the cluster
 * VELK_HOME names:
 *
 *   hdfs_peer replace PATH file TEXT    delete PATH, create it again with TEXT
 *   hdfs_peer replace PATH rename TEXT  write TEXT to PATH.new, rename it over PATH
 *   hdfs_peer replace PATH dir          delete PATH, make a directory of that name
 *   hdfs_peer write PATH SIZE           create PATH with SIZE bytes
 *   hdfs_peer rename FROM TO            rename FROM over TO
 *   hdfs_peer connect                   connect; print "connected" or "errno N"
 *
 * Exit status 0 when every step succeeded (connect: when it printed).
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velk/hdfs.h"

static int Write(hdfsFS fs, const char* path, const char* text) {
  hdfsFile f = hdfsOpenFile(fs, path, O_WRONLY | O_CREAT, 0, 0, 0);
  if (f == NULL) return -1;
  tSize n = (tSize)strlen(text);
  if (hdfsWrite(fs, f, text, n) != n) {
    hdfsCloseFile(fs, f);
    return -1;
  }
  return hdfsCloseFile(fs, f);
}

static int Replace(hdfsFS fs, const char* path, const char* how, const char* text) {
  if (strcmp(how, "rename") == 0) {
    char tmp[512];
    snprintf(tmp, sizeof(tmp), "%s.new", path);
    if (Write(fs, tmp, text) != 0) return -1;
    return hdfsRename(fs, tmp, path);
  }
  if (hdfsDelete(fs, path, 0) != 0) return -1;
  return strcmp(how, "dir") == 0 ? hdfsCreateDirectory(fs, path) : Write(fs, path, text);
}

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "connect") == 0) {
    errno = 0;
    hdfsFS fs = hdfsConnect("default", 0);
    if (fs != NULL) {
      printf("connected\n");
    } else {
      printf("errno %d\n", errno);
    }
    return 0;
  }
  if (argc < 4 || (strcmp(argv[1], "replace") != 0 && strcmp(argv[1], "write") != 0 &&
                   strcmp(argv[1], "rename") != 0)) {
    fprintf(stderr,
            "usage: hdfs_peer replace PATH file|rename|dir [TEXT] | write PATH SIZE | rename FROM "
            "TO | connect\n");
    return 2;
  }
  hdfsFS fs = hdfsConnect("default", 0);
  if (fs == NULL) {
    fprintf(stderr, "hdfs_peer: connect: errno %d\n", errno);
    return 1;
  }
  if (strcmp(argv[1], "rename") == 0) {
    if (hdfsRename(fs, argv[2], argv[3]) == 0) return 0;
    fprintf(stderr, "hdfs_peer: rename %s %s: errno %d\n", argv[2], argv[3], errno);
    return 1;
  }
  if (strcmp(argv[1], "write") == 0) {
    long size = atol(argv[3]);
    char* text = malloc((size_t)size + 1);
    if (text == NULL) return 1;
    memset(text, 'w', (size_t)size);
    text[size] = '\0';
    int rc = Write(fs, argv[2], text);
    free(text);
    if (rc != 0) fprintf(stderr, "hdfs_peer: write %s: errno %d\n", argv[2], errno);
    return rc == 0 ? 0 : 1;
  }
  if (Replace(fs, argv[2], argv[3], argc > 4 ? argv[4] : "") != 0) {
    fprintf(stderr, "hdfs_peer: %s %s: errno %d\n", argv[3], argv[2], errno);
    return 1;
  }
  return 0;
}
