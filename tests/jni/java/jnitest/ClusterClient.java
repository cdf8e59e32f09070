package jnitest;

import com.velk.fs.jni.VelkClient;
import com.velk.security.JNISecurity;
import java.io.IOException;
import java.nio.file.Files;

/**
 * The start of most native tests: a test cluster, the library started, and a client of the
 * cluster opened through the natives. Closing it closes the client, then stops the cluster. As a
 * host does, it reads the cluster's options from the cluster configuration file the cluster
 * wrote and hands them to the library (SetClusterOption, then SetParsingDone) before the start.
 *
 * <pre>
 *   try (ClusterClient cc = ClusterClient.start(1, "--cldbs", "1")) {
 *     tc = cc.tc;
 *     clnt = cc.clnt;
 *   }
 * </pre>
 */
public final class ClusterClient implements AutoCloseable {
  public final TestCluster tc;
  public final long clnt;

  private ClusterClient(TestCluster tc, long clnt) {
    this.tc = tc;
    this.clnt = clnt;
  }

  /** The cluster with these arguments, the library with this many writer threads. */
  public static ClusterClient start(int writers, String... args) throws IOException {
    return start(writers, 0, args);
  }

  /** The same with put buffers of putBufSize bytes (0: the default). */
  public static ClusterClient start(int writers, int putBufSize, String... args)
      throws IOException {
    TestCluster tc = TestCluster.start(args);
    readClusterConf(tc);
    Check.eq("init", 0,
        VelkClient.init(0, null, false, false, writers, null, 0, 0, 0, putBufSize, 0, 0, 0));
    long clnt = new VelkClient().OpenClient("velk.test", tc.cldbAddrs(), null, false);
    Check.ok("client", clnt != 0);
    return new ClusterClient(tc, clnt);
  }

  /** The options ("key=value" words) of each line of the cluster's conf/velk-clusters.conf. */
  private static void readClusterConf(TestCluster tc) throws IOException {
    for (String line : Files.readAllLines(tc.home().resolve("conf/velk-clusters.conf"))) {
      String[] w = line.trim().split("\\s+");
      if (w.length < 2 || w[0].startsWith("#")) continue;
      for (int i = 1; i < w.length; i++) {
        int eq = w[i].indexOf('=');
        if (eq > 0) {
          Check.eq("option " + w[i], 0,
              JNISecurity.SetClusterOption(w[0], w[i].substring(0, eq), w[i].substring(eq + 1)));
        }
      }
    }
    JNISecurity.SetParsingDone();
  }

  @Override
  public void close() {
    if (clnt != 0) new VelkClient().CloseClient(clnt);
    tc.close();
  }
}
