package jnitest;

import com.velk.fs.jni.VelkClient;

/** Client handles of one cluster against the test cluster's CLDB. */
public final class ClientTest {
  public static void main(String[] args) throws Exception {
    Check.load();
    try (TestCluster tc = TestCluster.start("--cldbs", "1")) {
      Check.ok("test cluster started", tc.readyLine().contains("cldb=127.0.0.2:"));
      long[] cldb = tc.cldbAddrs();

      Check.eq("init", 0, VelkClient.init(0, null, false, false, 1, null, 0, 0, 0, 0, 0, 0, 0));
      VelkClient vc = new VelkClient();
      long a = vc.OpenClient("velk.test", cldb, "velkfs://velk.test", false);
      long b = vc.OpenClient("velk.test", cldb, null, true);
      Check.ok("first client", a != 0);
      Check.ok("second client of the same cluster", b != 0 && b != a);
      vc.CloseClient(a);
      vc.CloseClient(b);
      vc.CloseClient(0);
      Check.eq("no CLDB addresses", 0L, vc.OpenClient("velk.test", new long[0], null, false));
      Check.eq("null CLDB addresses", 0L, vc.OpenClient("velk.test", null, null, false));
    }
    Check.finish();
  }
}
