package jnitest;

import com.velk.fs.jni.VelkPut;
import com.velk.fs.jni.VelkResult;
import com.velk.fs.jni.VelkTableTools;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Rows per second through the table natives, as a host drives them: PutOrDeleteRPC from four
 * threads (16-byte values into one tablet, arrays of 32 puts, then FlushPuts; the server only
 * acknowledges the measured round's rows, as for put_bench), GetRPC (100 keys a
 * call, one thread) and ScanNext (three tablets, 100 rows a call, counting only). After its own
 * figures it runs the C++ benchmarks of the same paths (put_bench, scan_bench in
 * $VELK_BENCH_DIR) and prints their rows/s and the ratio. $VELK_JAVA_BENCH_ROWS sets the rows of
 * each case (default 500000: a few seconds); gets and scans go round a table of at most 100000
 * rows (the scan benchmarks' table has as many).
 */
public final class JavaBench {
  static final int THREADS = 4;
  static final int PUT_BATCH = 32;
  static final int GET_BATCH = 100;
  static final int SCAN_BATCH = 100;
  static final String VALUE = "0123456789abcdef";

  static TestCluster tc;
  static long clnt;

  static VelkPut row(int thread, int i) {
    // "t<thread>-<8 digits>", built without a formatter (as the C++ benchmark builds its keys):
    // the figure is the natives', not String.format's.
    char[] k = new char[11];
    k[0] = 't';
    k[1] = (char) ('0' + thread);
    k[2] = '-';
    for (int d = 10, v = i; d >= 3; d--, v /= 10) k[d] = (char) ('0' + v % 10);
    return PutTest.put(new String(k), 0, new int[] {1}, new int[] {1},
        PutTest.ser("c", VALUE, 1, true, true));
  }

  /**
   * Rows/s of `rows` puts into a new table. With `stored`, the server stores them and the count is
   * checked; otherwise it only acknowledges them, as it does for put_bench (its storing, under one
   * lock, would set the figure).
   */
  static double puts(String name, int rows, boolean stored) throws Exception {
    Check.ok("putack", tc.ok("fs0 db putack " + (stored ? "off" : "on")));
    Check.ok("create", Tables.create(clnt, name, false) != null);
    long t = Tables.open(clnt, "/" + name);
    Check.ok("open", t != 0);
    int perThread = rows / THREADS;
    CyclicBarrier start = new CyclicBarrier(THREADS + 1);
    AtomicInteger failures = new AtomicInteger();
    Thread[] ts = new Thread[THREADS];
    for (int n = 0; n < THREADS; n++) {
      final int id = n;
      ts[n] = new Thread(() -> {
        try {
          start.await();
          for (int i = 0; i < perThread; i += PUT_BATCH) {
            VelkPut[] batch = new VelkPut[Math.min(PUT_BATCH, perThread - i)];
            for (int j = 0; j < batch.length; j++) batch[j] = row(id, i + j);
            if (VelkTableTools.PutOrDeleteRPC(clnt, t, batch, false, false, false) != 0) {
              failures.incrementAndGet();
            }
          }
        } catch (Exception e) {
          failures.incrementAndGet();
        }
      });
      ts[n].start();
    }
    start.await();
    long t0 = System.nanoTime();
    for (Thread th : ts) th.join();
    Check.eq("FlushPuts", 0, VelkTableTools.FlushPuts(clnt, t));
    double secs = (System.nanoTime() - t0) / 1e9;
    Check.eq("put failures", 0, failures.get());
    if (stored) Check.eq("rows stored", String.valueOf(perThread * THREADS), stat(t, "rows"));
    Check.ok("putack off", tc.ok("fs0 db putack off"));
    Check.eq("close", 0, Tables.close(clnt, t));
    return perThread * THREADS / secs;
  }

  static String stat(long table, String name) throws Exception {
    for (String w : tc.control("fs0 db putstats " + Tables.tableFid(table)).split(" ")) {
      if (w.startsWith(name + "=")) return w.substring(name.length() + 1);
    }
    return "?";
  }

  /** A table of `rows` filled rows over three tablets; its handle. */
  static long filledTable(int rows) throws Exception {
    String fid = Tables.create(clnt, "jrows", false);
    Check.ok("create", fid != null);
    Check.ok("split", tc.ok("fs0 db split " + fid + " " + Results.fillKey(rows / 3)));
    Check.ok("split", tc.ok("fs0 db split " + fid + " " + Results.fillKey(2 * rows / 3)));
    Check.ok("fill", tc.ok("fs0 db fill " + fid + " " + rows));
    long t = Tables.open(clnt, "/jrows");
    Check.ok("open", t != 0);
    return t;
  }

  /** Gets of `rows` keys, going round the table's `tableRows` rows. */
  static double gets(long t, int tableRows, int rows) {
    // The host has its keys at hand: they are made before the clock starts (String.format would
    // set the figure); the get objects are made in the loop.
    byte[][] keys = new byte[tableRows][];
    for (int i = 0; i < tableRows; i++) keys[i] = Results.b(Results.fillKey(i));
    int found = 0;
    long t0 = System.nanoTime();
    for (int i = 0; i < rows; i += GET_BATCH) {
      TableGet[] g = new TableGet[Math.min(GET_BATCH, rows - i)];
      for (int j = 0; j < g.length; j++) {
        g[j] = new TableGet(keys[(i + j) % tableRows], Results.all());
      }
      int rc = VelkTableTools.GetRPC(clnt, t, g, false);
      if (rc != 0) {
        Check.eq("GetRPC", 0, rc);
        break;
      }
      for (TableGet x : g) {
        if (x.result.bbuf != null) found++;
      }
      VelkTableTools.FreeArena(clnt, t, g[0].arenaAddr);
    }
    double secs = (System.nanoTime() - t0) / 1e9;
    Check.eq("rows found", rows, found);
    return found / secs;
  }

  /** Whole-table scans of the table's `tableRows` rows, `passes` times. */
  static double scan(long t, int tableRows, int passes) {
    long t0 = System.nanoTime();
    long count = 0;
    for (int p = 0; p < passes; p++) count += scanOnce(t);
    double secs = (System.nanoTime() - t0) / 1e9;
    Check.eq("rows scanned", (long) tableRows * passes, count);
    return count / secs;
  }

  static long scanOnce(long t) {
    long s = VelkTableTools.GetScanner(clnt, t,
        new TableScan(new byte[0], new byte[0], Results.all()));
    Check.ok("scanner", s != 0);
    long count = 0;
    while (true) {
      VelkResult[] r = new VelkResult[SCAN_BATCH];
      for (int i = 0; i < r.length; i++) r[i] = new VelkResult();
      int rc = VelkTableTools.ScanNext(clnt, t, s, SCAN_BATCH, r);
      if (rc != 0) {
        Check.eq("ScanNext", 0, rc);
        break;
      }
      int n = 0;
      while (n < SCAN_BATCH && r[n].bbuf != null) n++;
      count += n;
      VelkTableTools.ScannerClearOldBuffer(clnt, t, s);
      if (n == 0) break;
    }
    Check.eq("ScannerClose", 0, VelkTableTools.ScannerClose(clnt, t, s));
    return count;
  }

  /** name -> the counter of each case of a C++ benchmark run (JSON output). */
  static List<String[]> cxx(String program, String filter, String counter, String rows)
      throws Exception {
    String dir = System.getenv("VELK_BENCH_DIR");
    List<String[]> out = new ArrayList<>();
    if (dir == null) return out;
    // The program's own console output goes nowhere; its figures come from the JSON file.
    Path json = Files.createTempFile("velk-java-bench-", ".json");
    try {
      ProcessBuilder pb = new ProcessBuilder(dir + "/" + program, "--benchmark_filter=" + filter,
          "--benchmark_repetitions=1", "--benchmark_out_format=json", "--benchmark_out=" + json);
      pb.environment().put("VELK_SCAN_BENCH_ROWS", rows);
      pb.redirectOutput(ProcessBuilder.Redirect.DISCARD);
      pb.redirectError(ProcessBuilder.Redirect.DISCARD);
      Check.eq(program + " exit", 0, pb.start().waitFor());
      Pattern name = Pattern.compile("\"name\": \"([^\"]+)\"");
      Pattern value = Pattern.compile("\"" + Pattern.quote(counter) + "\": ([-0-9.eE+]+)");
      String current = null;
      for (String line : Files.readAllLines(json)) {
        Matcher m = name.matcher(line);
        if (m.find()) current = m.group(1);
        m = value.matcher(line);
        if (m.find() && current != null) out.add(new String[] {current, m.group(1)});
      }
    } finally {
      Files.deleteIfExists(json);
    }
    Check.ok(program + " reported " + counter, !out.isEmpty());
    return out;
  }

  static void report(String what, double java, List<String[]> cxx) {
    System.out.printf("java %-28s %12.0f rows/s%n", what, java);
    for (String[] c : cxx) {
      double v = Double.parseDouble(c[1]);
      System.out.printf(
          "  c++ %-40s %12.0f rows/s  java/c++ %.2f%n", c[0], v, v > 0 ? java / v : 0);
    }
  }

  public static void main(String[] args) throws Exception {
    String env = System.getenv("VELK_JAVA_BENCH_ROWS");
    int rows = env != null ? Integer.parseInt(env) : 500000;
    // The test table server fills at most this many rows.
    int tableRows = Math.min(rows, 100000);
    Tables.load();
    double put;
    double get;
    double scan;
    try (ClusterClient cc = ClusterClient.start(8, "--cldbs", "1", "--fileservers", "1")) {
      tc = cc.tc;
      clnt = cc.clnt;
      // A first, shorter round (stored and counted) lets the JIT compile the host's side; the
      // second is measured.
      puts("jwarm", Math.max(rows / 5, THREADS * PUT_BATCH), true);
      put = puts("jputs", rows, false);
      long t = filledTable(tableRows);
      // As for the puts, a first untimed round of each lets the JIT compile the host's side.
      gets(t, tableRows, Math.max(rows / 5, GET_BATCH));
      get = gets(t, tableRows, rows);
      scan(t, tableRows, 1);
      scan = scan(t, tableRows, Math.max(1, rows / tableRows));
      Check.eq("close", 0, Tables.close(clnt, t));
    }
    report("PutOrDeleteRPC threads:4", put,
        cxx("put_bench", "^BM_Put/threads:4/many:0/value:16/", "rows/s", "0"));
    report("GetRPC (no C++ get bench)", get, new ArrayList<>());
    report("ScanNext", scan,
        cxx("scan_bench", "^BM_Scanner", "items_per_second", String.valueOf(tableRows)));
    Check.finish();
  }
}
