/* How a process starts the library, against a running cluster (VELK_HOME
 * names it). One way per run, as each is once per process:
 *
 *   hdfs_start java-first   a native of the Java bindings starts the library,
 *                           then the C API connects
 *   hdfs_start retry        a start that fails (a pool too large) is tried
 *                           again by the next connect, which succeeds
 *   hdfs_start race         two threads make the first connect at once and
 *                           get the one client of the cluster
 *
 * Prints "start ok" and exits 0 when every step did what it should.
 */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velk/hdfs.h"

#define CHECK(cond)                                                                        \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      fprintf(stderr, "hdfs_start:%d: %s failed (errno %d: %s)\n", __LINE__, #cond, errno, \
              strerror(errno));                                                            \
      exit(1);                                                                             \
    }                                                                                      \
  } while (0)

/* The user-information native of the Java bindings; with no object it only
 * starts the library and returns -1. */
extern int Java_com_velk_fs_jni_VelkClient_GetUserInfo(void* env, void* cls, void* userInfo);

static void WriteCoreSite(const char* poolSize) {
  char path[4096];
  snprintf(path, sizeof(path), "%s/hadoop/hadoop-0.20.2/conf/core-site.xml", getenv("VELK_HOME"));
  FILE* f = fopen(path, "w");
  CHECK(f != NULL);
  fprintf(f,
          "<configuration><property><name>fs.velk.working.dir</name><value>/</value></property>"
          "<property><name>fs.velk.shmpool.size</name><value>%s</value></property>"
          "</configuration>\n",
          poolSize);
  CHECK(fclose(f) == 0);
}

static pthread_barrier_t g_barrier;

static void* Connect(void* out) {
  pthread_barrier_wait(&g_barrier);
  *(hdfsFS*)out = hdfsConnect("default", 0);
  return NULL;
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  hdfsFS fs = NULL;
  if (strcmp(mode, "java-first") == 0) {
    CHECK(Java_com_velk_fs_jni_VelkClient_GetUserInfo(NULL, NULL, NULL) == -1);
    fs = hdfsConnect("default", 0);
    CHECK(fs != NULL);
  } else if (strcmp(mode, "retry") == 0) {
    WriteCoreSite("1000000000");
    CHECK(hdfsConnect("default", 0) == NULL);
    WriteCoreSite("1024");
    fs = hdfsConnect("default", 0);
    CHECK(fs != NULL);
  } else if (strcmp(mode, "race") == 0) {
    hdfsFS got[2] = {NULL, NULL};
    pthread_t t[2];
    CHECK(pthread_barrier_init(&g_barrier, NULL, 2) == 0);
    for (int i = 0; i < 2; i++) CHECK(pthread_create(&t[i], NULL, Connect, &got[i]) == 0);
    for (int i = 0; i < 2; i++) CHECK(pthread_join(t[i], NULL) == 0);
    CHECK(got[0] != NULL && got[0] == got[1]);
    fs = got[0];
    CHECK(hdfsConnect("default", 0) == fs);
  } else {
    fprintf(stderr, "usage: hdfs_start java-first|retry|race\n");
    return 2;
  }
  CHECK(hdfsExists(fs, "/") == 0);
  CHECK(hdfsDisconnect(fs) == 0);
  printf("start ok\n");
  return 0;
}
