package jnitest;

import com.velk.fs.jni.VelkClient;
import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.nio.file.Files;

/** Client handles of one cluster against the test cluster's CLDB. */
public final class ClientTest {
  static final long CLDB_IP = (127L << 24) | 2;

  public static void main(String[] args) throws Exception {
    Check.load();
    File home = Files.createTempDirectory("velk-jni-client").toFile();
    Process p = new ProcessBuilder(System.getenv("VELK_TESTCLUSTER"), "--home", home.getPath(),
        "--cldbs", "1").redirectError(ProcessBuilder.Redirect.INHERIT).start();
    try {
      BufferedReader r = new BufferedReader(new InputStreamReader(p.getInputStream()));
      String line = r.readLine();
      Check.ok("test cluster started", line != null && line.contains("cldb=127.0.0.2:"));
      String cldb = line.substring(line.indexOf("cldb=127.0.0.2:") + 15).split("[,\\s]")[0];
      long cldbAddr = (CLDB_IP << 32) | Integer.parseInt(cldb);

      Check.eq("init", 0, VelkClient.init(0, null, false, false, 1, null, 0, 0, 0, 0, 0, 0, 0));
      VelkClient vc = new VelkClient();
      long a = vc.OpenClient("velk.test", new long[] {cldbAddr}, "velkfs://velk.test", false);
      long b = vc.OpenClient("velk.test", new long[] {cldbAddr}, null, true);
      Check.ok("first client", a != 0);
      Check.ok("second client of the same cluster", b != 0 && b != a);
      vc.CloseClient(a);
      vc.CloseClient(b);
      vc.CloseClient(0);
      Check.eq("no CLDB addresses", 0L, vc.OpenClient("velk.test", new long[0], null, false));
      Check.eq("null CLDB addresses", 0L, vc.OpenClient("velk.test", null, null, false));
    } finally {
      p.getOutputStream().close();
      p.waitFor();
    }
    Check.finish();
  }
}
