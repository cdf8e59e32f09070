package jnitest;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.stream.Stream;

/**
 * velk-testcluster ($VELK_TESTCLUSTER) in a temporary home for one Java test: its ready line, its
 * control lines, the addresses a client needs. Closing it stops the cluster and removes the home.
 *
 * <pre>
 *   try (TestCluster tc = TestCluster.start("--cldbs", "1")) {
 *     long clnt = new VelkClient().OpenClient("velk.test", tc.cldbAddrs(), null, false);
 *     tc.control("fs0 fault ...");
 *   }
 * </pre>
 */
public final class TestCluster implements AutoCloseable {
  /** The CLDBs listen on 127.0.0.2; the file servers on 127.0.0.1 or 127.0.0.2. */
  public static final long CLDB_IP = (127L << 24) | 2;

  private final Process proc;
  private final Path home;
  private final BufferedReader out;
  private final OutputStream in;
  private final String ready;
  private final List<Integer> cldbPorts = new ArrayList<>();
  private final List<Integer> fsPorts = new ArrayList<>();
  private long fsIp = CLDB_IP;

  private TestCluster(Process proc, Path home, String ready) {
    this.proc = proc;
    this.home = home;
    this.out = new BufferedReader(
        new InputStreamReader(proc.getInputStream(), StandardCharsets.UTF_8));
    this.in = proc.getOutputStream();
    this.ready = ready;
  }

  /** Starts the cluster with these arguments (besides --home); throws if it does not come up. */
  public static TestCluster start(String... args) throws IOException {
    Path home = Files.createTempDirectory("velk-jni-cluster-");
    List<String> argv = new ArrayList<>();
    argv.add(System.getenv("VELK_TESTCLUSTER"));
    argv.add("--home");
    argv.add(home.toString());
    for (String a : args) argv.add(a);
    Process p = new ProcessBuilder(argv)
        .redirectError(home.resolve("cluster.log").toFile())
        .start();
    BufferedReader r =
        new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8));
    String line = r.readLine();
    if (line == null || !line.startsWith("PORT ")) {
      p.destroyForcibly();
      removeTree(home);
      throw new IOException("test cluster did not start: " + line);
    }
    TestCluster tc = new TestCluster(p, home, line);
    tc.parse(line);
    return tc;
  }

  private void parse(String line) {
    for (String w : line.split("\\s+")) {
      if (w.startsWith("cldb=")) ports(w.substring(5), cldbPorts);
      if (w.startsWith("fs=")) {
        ports(w.substring(3), fsPorts);
        fsIp = w.contains("127.0.0.1:") ? ((127L << 24) | 1) : CLDB_IP;
      }
    }
  }

  private static void ports(String list, List<Integer> to) {
    for (String item : list.split(",")) {
      int c = item.lastIndexOf(':');
      if (c >= 0) to.add(Integer.parseInt(item.substring(c + 1)));
    }
  }

  /** One control line ("<target> <command>"); the answer line ("OK ..." or "ERR ..."). */
  public synchronized String control(String line) throws IOException {
    in.write((line + "\n").getBytes(StandardCharsets.UTF_8));
    in.flush();
    String answer = out.readLine();
    return answer == null ? "ERR closed" : answer;
  }

  public boolean ok(String line) throws IOException {
    return control(line).startsWith("OK");
  }

  /** The CLDB addresses as OpenClient takes them: the IPv4 address above the port. */
  public long[] cldbAddrs() {
    long[] a = new long[cldbPorts.size()];
    for (int i = 0; i < a.length; i++) a[i] = (CLDB_IP << 32) | cldbPorts.get(i);
    return a;
  }

  public List<Integer> cldbPorts() {
    return cldbPorts;
  }

  public List<Integer> fsPorts() {
    return fsPorts;
  }

  /** The file servers' IPv4 address, host order. */
  public long fsIp() {
    return fsIp;
  }

  public String readyLine() {
    return ready;
  }

  public Path home() {
    return home;
  }

  /** Closes the control channel (the cluster stops), kills it if it lingers, removes the home. */
  @Override
  public void close() {
    try {
      in.close();
    } catch (IOException e) {
      // already gone
    }
    try {
      if (!proc.waitFor(3, java.util.concurrent.TimeUnit.SECONDS)) {
        proc.destroyForcibly();
        proc.waitFor();
      }
    } catch (InterruptedException e) {
      proc.destroyForcibly();
      Thread.currentThread().interrupt();
    }
    if (Check.failures() > 0) {
      // The cluster's own account of what went wrong, before its home goes.
      try {
        List<String> log = Files.readAllLines(home.resolve("cluster.log"));
        System.out.println("--- cluster.log (last lines)");
        for (String l : log.subList(Math.max(0, log.size() - 60), log.size())) {
          System.out.println(l);
        }
      } catch (IOException e) {
        // no log
      }
    }
    removeTree(home);
  }

  static void removeTree(Path root) {
    try (Stream<Path> s = Files.walk(root)) {
      s.sorted(Comparator.reverseOrder()).map(Path::toFile).forEach(File::delete);
    } catch (IOException e) {
      // best effort: a temporary directory
    }
  }
}
