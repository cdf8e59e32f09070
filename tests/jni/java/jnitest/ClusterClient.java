package jnitest;

import com.velk.fs.jni.VelkClient;
import java.io.IOException;

/**
 * The start of most native tests: a test cluster, the library started, and a client of the
 * cluster opened through the natives. Closing it closes the client, then stops the cluster.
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
    Check.eq("init", 0,
        VelkClient.init(0, null, false, false, writers, null, 0, 0, 0, putBufSize, 0, 0, 0));
    long clnt = new VelkClient().OpenClient("velk.test", tc.cldbAddrs(), null, false);
    Check.ok("client", clnt != 0);
    return new ClusterClient(tc, clnt);
  }

  @Override
  public void close() {
    if (clnt != 0) new VelkClient().CloseClient(clnt);
    tc.close();
  }
}
