/* How a process starts the library, against a running cluster (VELK_HOME
 * names it). One way per run, as each is once per process:
 *
 *   hdfs_start java-first   a native of the Java bindings starts the library,
 *                           then the C API connects
 *   hdfs_start retry        a start that fails (a pool too large) is tried
 *                           again by the next connect, which succeeds
 *   hdfs_start race         two threads make the first connect at once and
 *                           get the one client of the cluster
 *   hdfs_start conf-later   the first connect finds no conf/velk-clusters.conf
 *                           (ENOENT); once the file is there the next connect
 *                           reads it, and after that it is not read again
 *   hdfs_start conf-race    as conf-later, with four threads making the
 *                           connect after the file came at once: one client
 *
 * conf-later and conf-race run in a new installation directory of their own
 * and copy the cluster's configuration file into it.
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

/* core-site.xml with the working directory "/" and, unless NULL, this size of
 * the shared-memory pool. */
static void WriteCoreSite(const char* poolSize) {
  char path[4096];
  snprintf(path, sizeof(path), "%s/hadoop/hadoop-0.20.2/conf/core-site.xml", getenv("VELK_HOME"));
  FILE* f = fopen(path, "w");
  CHECK(f != NULL);
  fprintf(f,
          "<configuration><property><name>fs.velk.working.dir</name><value>/</value></property>");
  if (poolSize != NULL) {
    fprintf(f, "<property><name>fs.velk.shmpool.size</name><value>%s</value></property>", poolSize);
  }
  fprintf(f, "</configuration>\n");
  CHECK(fclose(f) == 0);
}

/* Points VELK_HOME at a new installation directory that has core-site.xml but
 * no configuration file; the cluster's file is kept in clusterConf. */
static void NewHome(char* home, size_t homeSize, char* clusterConf, size_t confSize) {
  snprintf(clusterConf, confSize, "%s/conf/velk-clusters.conf", getenv("VELK_HOME"));
  snprintf(home, homeSize, "/tmp/velk-start-XXXXXX");
  CHECK(mkdtemp(home) != NULL);
  char cmd[8192];
  snprintf(cmd, sizeof(cmd), "mkdir -p '%s/hadoop/hadoop-0.20.2/conf' '%s/conf'", home, home);
  CHECK(system(cmd) == 0);
  CHECK(setenv("VELK_HOME", home, 1) == 0);
  WriteCoreSite(NULL);
}

/* Copies the cluster's configuration file into the installation directory
 * (written aside and renamed, so that a reader never finds half a file), or
 * removes it there. */
static void PutConf(const char* home, const char* clusterConf, int present) {
  char cmd[8192];
  if (present) {
    snprintf(cmd, sizeof(cmd),
             "cp '%s' '%s/conf/.new' && mv '%s/conf/.new' '%s/conf/velk-clusters.conf'",
             clusterConf, home, home, home);
  } else {
    snprintf(cmd, sizeof(cmd), "rm '%s/conf/velk-clusters.conf'", home);
  }
  CHECK(system(cmd) == 0);
}

static void RemoveHome(const char* home) {
  char cmd[8192];
  snprintf(cmd, sizeof(cmd), "rm -rf '%s'", home);
  CHECK(system(cmd) == 0);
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
  } else if (strcmp(mode, "conf-later") == 0 || strcmp(mode, "conf-race") == 0) {
    char home[64], clusterConf[4096];
    NewHome(home, sizeof(home), clusterConf, sizeof(clusterConf));
    for (int i = 0; i < 2; i++) {
      errno = 0;
      CHECK(hdfsConnect("default", 0) == NULL && errno == ENOENT);
    }
    PutConf(home, clusterConf, 1);
    if (strcmp(mode, "conf-later") == 0) {
      fs = hdfsConnect("default", 0);
      CHECK(fs != NULL);
    } else {
      enum { kThreads = 4 };
      hdfsFS got[kThreads] = {NULL};
      pthread_t t[kThreads];
      CHECK(pthread_barrier_init(&g_barrier, NULL, kThreads) == 0);
      for (int i = 0; i < kThreads; i++) CHECK(pthread_create(&t[i], NULL, Connect, &got[i]) == 0);
      for (int i = 0; i < kThreads; i++) CHECK(pthread_join(t[i], NULL) == 0);
      for (int i = 0; i < kThreads; i++) CHECK(got[i] != NULL && got[i] == got[0]);
      fs = got[0];
    }
    /* Read once: the file gone again changes nothing. */
    PutConf(home, clusterConf, 0);
    CHECK(hdfsConnect("default", 0) == fs);
    RemoveHome(home);
  } else {
    fprintf(stderr, "usage: hdfs_start java-first|retry|race|conf-later|conf-race\n");
    return 2;
  }
  CHECK(hdfsExists(fs, "/") == 0);
  CHECK(hdfsDisconnect(fs) == 0);
  printf("start ok\n");
  return 0;
}
