/* A second client process beside the read tests, writing through the C API on
 * the cluster VELK_HOME names:
 *
 *   read_peer rewrite PATH SIZE SEED [FROM TO]  PATH anew (truncated, chunks of
 *                                               128 KiB when created): SIZE
 *                                               bytes of pattern SEED, those
 *                                               in [FROM, TO) left unwritten
 *   read_peer patch PATH OFF LEN SEED           LEN bytes of pattern SEED at
 *                                               OFF of PATH
 *   read_peer replace PATH SIZE SEED            PATH removed, then made anew as
 *                                               by rewrite (a file of its own)
 *
 * Byte i of pattern s is 1 + (i * 131 + (i >> 8) * 7 + s * 977) % 251: never
 * zero, so that zeros a reader gets come from holes. Exit status 0 when every
 * step succeeded.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velk/hdfs.h"

static void Pattern(char* out, uint64_t off, uint64_t len, uint64_t seed) {
  for (uint64_t k = 0; k < len; k++) {
    const uint64_t i = off + k;
    out[k] = (char)(1 + (i * 131 + (i >> 8) * 7 + seed * 977) % 251);
  }
}

static int WriteAt(hdfsFS fs, hdfsFile f, uint64_t off, uint64_t len, uint64_t seed) {
  char buf[65536];
  while (len > 0) {
    const uint64_t n = len < sizeof(buf) ? len : sizeof(buf);
    Pattern(buf, off, n, seed);
    if (hdfsPwrite(fs, f, (tOffset)off, buf, (tSize)n) != (tSize)n) return -1;
    off += n;
    len -= n;
  }
  return 0;
}

int main(int argc, char** argv) {
  const int replace = argc == 5 && strcmp(argv[1], "replace") == 0;
  const int rewrite = (argc >= 5 && strcmp(argv[1], "rewrite") == 0) || replace;
  const int patch = argc == 6 && strcmp(argv[1], "patch") == 0;
  if (!rewrite && !patch) {
    fprintf(stderr,
            "usage: read_peer rewrite PATH SIZE SEED [FROM TO] | patch PATH OFF LEN SEED | "
            "replace PATH SIZE SEED\n");
    return 2;
  }
  hdfsFS fs = hdfsConnect("default", 0);
  if (fs == NULL) {
    fprintf(stderr, "read_peer: connect: errno %d\n", errno);
    return 1;
  }
  int rc;
  if (replace && hdfsDelete(fs, argv[2], 0) != 0) {
    fprintf(stderr, "read_peer: delete %s: errno %d\n", argv[2], errno);
    return 1;
  }
  hdfsFile f = hdfsOpenFile(fs, argv[2], rewrite ? O_WRONLY : O_WRONLY | O_APPEND, 0, 0, 131072);
  if (f == NULL) {
    fprintf(stderr, "read_peer: open %s: errno %d\n", argv[2], errno);
    return 1;
  }
  if (rewrite) {
    const uint64_t size = strtoull(argv[3], NULL, 10), seed = strtoull(argv[4], NULL, 10);
    uint64_t from = size, to = size;
    if (argc >= 7) {
      from = strtoull(argv[5], NULL, 10);
      to = strtoull(argv[6], NULL, 10);
    }
    rc = WriteAt(fs, f, 0, from, seed);
    if (rc == 0 && to < size) rc = WriteAt(fs, f, to, size - to, seed);
  } else {
    rc = WriteAt(fs, f, strtoull(argv[3], NULL, 10), strtoull(argv[4], NULL, 10),
                 strtoull(argv[5], NULL, 10));
  }
  if (hdfsCloseFile(fs, f) != 0) rc = -1;
  if (rc != 0) fprintf(stderr, "read_peer: %s %s: errno %d\n", argv[1], argv[2], errno);
  return rc == 0 ? 0 : 1;
}
