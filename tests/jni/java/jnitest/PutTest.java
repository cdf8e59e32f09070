package jnitest;

import com.velk.fs.jni.VelkKeyValue;
import com.velk.fs.jni.VelkPut;
import com.velk.fs.jni.VelkResult;
import com.velk.fs.jni.VelkRowConstraint;
import com.velk.fs.jni.VelkTableTools;
import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.util.HashMap;
import java.util.Map;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Java puts through the put natives into tables of the test cluster. The cell streams the table
 * server stores are compared with streams written here byte by byte from the format (map token,
 * column names with 16-bit lengths, tagged values with 64-bit versions); the server checks each
 * row's lengths and checksum itself and counts the rows it refused.
 */
public final class PutTest {
  static long clnt;
  static TestCluster tc;
  static int tables;

  /** A put that counts its done() calls and may throw from it. */
  static final class RecordingPut extends VelkPut {
    final AtomicInteger doneCalls = new AtomicInteger();
    final AtomicInteger seenStatus = new AtomicInteger(-1);
    volatile boolean throwInDone;
    /** Java frames done() goes down before it returns. */
    volatile int depth;
    volatile boolean deepReturned;
    static final AtomicInteger allDone = new AtomicInteger();

    static int down(int n) {
      return n == 0 ? 0 : 1 + down(n - 1);
    }

    @Override
    public void done() {
      if (depth > 0) deepReturned = down(depth) == depth;
      seenStatus.set(status);
      doneCalls.incrementAndGet();
      allDone.incrementAndGet();
      if (throwInDone) throw new IllegalStateException("done() of a test put");
    }
  }

  /** A cell stream written from the format. */
  static final class Stream {
    final ByteArrayOutputStream b = new ByteArrayOutputStream();

    static Stream map() {
      Stream s = new Stream();
      s.b.write(0x84);
      return s;
    }

    static Stream rowDelete(long version) {
      Stream s = new Stream();
      s.b.write(0x81);
      s.version(version);
      return s;
    }

    Stream col(String name) {
      byte[] n = name.getBytes(StandardCharsets.UTF_8);
      b.write(n.length & 0xff);
      b.write(n.length >> 8);
      b.write(n, 0, n.length);
      return this;
    }

    Stream bin(long version, String value, boolean last) {
      byte[] v = value.getBytes(StandardCharsets.UTF_8);
      b.write(0x10 | (last ? 0x80 : 0));
      version(version);
      b.write(v.length);
      b.write(v, 0, v.length);
      return this;
    }

    Stream delete(long version) {
      b.write(0x81);
      version(version);
      return this;
    }

    Stream deleteExact(long version) {
      b.write(0x80 | 20);
      version(version);
      return this;
    }

    void version(long v) {
      for (int i = 0; i < 8; i++) b.write((int) (v >>> (8 * i)) & 0xff);
    }

    byte[] bytes() {
      return b.toByteArray();
    }

    String hex() {
      StringBuilder sb = new StringBuilder();
      for (byte x : bytes()) sb.append(String.format("%02x", x & 0xff));
      return sb.toString();
    }
  }

  static byte[] utf8(String s) {
    return s.getBytes(StandardCharsets.UTF_8);
  }

  /** A cell in its serialized form: column and value inside one array with bytes around them. */
  static VelkKeyValue ser(String column, String value, long ts, boolean first, boolean last) {
    byte[] c = utf8(column);
    byte[] v = utf8(value);
    byte[] a = new byte[3 + c.length + 2 + v.length + 1];
    System.arraycopy(c, 0, a, 3, c.length);
    System.arraycopy(v, 0, a, 3 + c.length + 2, v.length);
    VelkKeyValue kv = new VelkKeyValue();
    kv.serializedKeyValue = a;
    kv.columnOff = 3;
    kv.columnLen = c.length;
    kv.valueOff = 3 + c.length + 2;
    kv.valueLen = v.length;
    kv.timestamp = ts;
    kv.firstCell = first;
    kv.lastCell = last;
    return kv;
  }

  /** A cell given by qualifier and value (asynchronous puts, column deletes). */
  static VelkKeyValue qv(String column, String value, long ts, boolean first, boolean last) {
    VelkKeyValue kv = new VelkKeyValue();
    kv.qualifier = utf8(column);
    kv.value = value == null ? null : utf8(value);
    kv.timestamp = ts;
    kv.firstCell = first;
    kv.lastCell = last;
    return kv;
  }

  static <P extends VelkPut> P fill(P p, String key, int type, int[] fams, int[] cells,
      VelkKeyValue... kvs) {
    p.key = utf8(key);
    p.type = (byte) type;
    p.families = fams;
    p.cellsPerFamily = cells;
    p.numFamilies = fams.length;
    p.keyvals = kvs;
    p.numCells = kvs.length;
    long bytes = p.key.length;
    for (VelkKeyValue kv : kvs) {
      bytes += kv.serializedKeyValue != null ? kv.serializedKeyValue.length : 0;
      bytes += kv.qualifier != null ? kv.qualifier.length : 0;
      bytes += kv.value != null ? kv.value.length : 0;
    }
    p.rowTotalBytes = bytes;
    return p;
  }

  static VelkPut put(String key, int type, int[] fams, int[] cells, VelkKeyValue... kvs) {
    return fill(new VelkPut(), key, type, fams, cells, kvs);
  }

  static VelkPut simple(String key, String value) {
    return put(key, 0, new int[] {1}, new int[] {1}, ser("c", value, 1, true, true));
  }

  static int puts(long table, boolean block, boolean flush, boolean rowMut, VelkPut... ps) {
    return VelkTableTools.PutOrDeleteRPC(clnt, table, ps, block, flush, rowMut);
  }

  /** A new table, opened; its handle. */
  static long newTable() throws Exception {
    String name = "puts" + (++tables);
    Check.ok("create " + name, Tables.create(clnt, name, false) != null);
    long t = Tables.open(clnt, "/" + name);
    Check.ok("open " + name, t != 0);
    return t;
  }

  /** The rows the server holds: key -> (family id -> stream in hex). */
  static Map<String, Map<Integer, String>> rows(long table) throws Exception {
    String out = tc.control("fs0 db rows " + Tables.tableFid(table));
    Map<String, Map<Integer, String>> m = new HashMap<>();
    String[] w = out.split(" ");
    for (int i = 1; i < w.length; i++) {
      int eq = w[i].indexOf('=');
      Map<Integer, String> fams = new HashMap<>();
      for (String f : w[i].substring(eq + 1).split(";")) {
        if (f.isEmpty()) continue;
        int c = f.indexOf(':');
        fams.put(Integer.parseInt(f.substring(0, c)), f.substring(c + 1));
      }
      m.put(w[i].substring(0, eq), fams);
    }
    return m;
  }

  static String stat(long table, String name) throws Exception {
    for (String w : tc.control("fs0 db putstats " + Tables.tableFid(table)).split(" ")) {
      if (w.startsWith(name + "=")) return w.substring(name.length() + 1);
    }
    return "?";
  }

  public static void main(String[] args) throws Exception {
    Tables.load();
    // Two flusher threads, 16 KiB put buffers.
    try (ClusterClient cc = ClusterClient.start(2, 16384, "--cldbs", "1", "--fileservers", "1")) {
      tc = cc.tc;
      clnt = cc.clnt;
      concurrentFirstPuts();
      firstObjectsOfSubclasses();
      encodings();
      refusals();
      rowMutations();
      completions();
      manyRowsOnFlusherThreads();
      reusedPutArray();
      tableObjects();
      bulkAndAppendForms();
    }
    Check.finish();
  }

  /** A cell class of the host's own. */
  static final class TaggedKeyValue extends VelkKeyValue {}

  static TaggedKeyValue tagged(String column, String value, long ts) {
    VelkKeyValue kv = ser(column, value, ts, true, true);
    TaggedKeyValue t = new TaggedKeyValue();
    t.serializedKeyValue = kv.serializedKeyValue;
    t.columnOff = kv.columnOff;
    t.columnLen = kv.columnLen;
    t.valueOff = kv.valueOff;
    t.valueLen = kv.valueLen;
    t.timestamp = ts;
    t.firstCell = true;
    t.lastCell = true;
    return t;
  }

  /**
   * Four threads put into one table at once, their first puts being the first the library sees
   * (the field ids are found while they race).
   */
  static void concurrentFirstPuts() throws Exception {
    long t = newTable();
    int threads = 4;
    int perThread = 400;
    java.util.concurrent.CyclicBarrier start = new java.util.concurrent.CyclicBarrier(threads);
    AtomicInteger failures = new AtomicInteger();
    Thread[] ts = new Thread[threads];
    for (int n = 0; n < threads; n++) {
      final int id = n;
      ts[n] = new Thread(() -> {
        try {
          start.await();
          for (int i = 0; i < perThread; i += 20) {
            VelkPut[] batch = new VelkPut[20];
            for (int j = 0; j < 20; j++) {
              String key = String.format("t%d-%04d", id, i + j);
              batch[j] = fill(new RecordingPut(), key, (j & 1), new int[] {1}, new int[] {1},
                  (j & 1) == 0 ? tagged("c", key, 1) : qv("c", key, 1, true, true));
            }
            if (puts(t, false, (i % 100) == 0, false, batch) != 0) failures.incrementAndGet();
          }
        } catch (Exception e) {
          failures.incrementAndGet();
        }
      });
      ts[n].start();
    }
    for (Thread th : ts) th.join();
    Check.eq("puts from four threads", 0, failures.get());
    Check.eq("FlushPuts", 0, VelkTableTools.FlushPuts(clnt, t));
    Check.eq("every row stored", String.valueOf(threads * perThread), stat(t, "rows"));
    Check.eq("no row refused by the server", "0", stat(t, "bad"));
    Check.eq("a stored row", Stream.map().col("c").bin(1, "t2-0123", true).hex(),
        rows(t).get("t2-0123").get(1));
    Check.eq("close", 0, Tables.close(clnt, t));
  }

  /**
   * Puts and cells of subclasses (the first the library saw were of subclasses too), then of the
   * base classes: both are read.
   */
  static void firstObjectsOfSubclasses() throws Exception {
    long t = newTable();
    VelkKeyValue kv = ser("c", "v", 1, true, true);
    TaggedKeyValue tagged = new TaggedKeyValue();
    tagged.serializedKeyValue = kv.serializedKeyValue;
    tagged.columnOff = kv.columnOff;
    tagged.columnLen = kv.columnLen;
    tagged.valueOff = kv.valueOff;
    tagged.valueLen = kv.valueLen;
    tagged.timestamp = 1;
    tagged.firstCell = true;
    tagged.lastCell = true;
    RecordingPut p = fill(new RecordingPut(), "sub", 0, new int[] {1}, new int[] {1}, tagged);
    Check.eq("put of subclasses", 0, puts(t, true, true, false, p));
    Check.eq("then of the base classes", 0, puts(t, true, true, false, simple("base", "v")));
    Check.eq("both stored", 2, rows(t).size());
    Check.eq("close", 0, Tables.close(clnt, t));
  }

  /** Every put type, written to the server and compared stream by stream. */
  static void encodings() throws Exception {
    long t = newTable();
    // The rows the whole-row deletes remove first.
    Check.eq("rows to delete", 0, puts(t, true, true, false, simple("d17", "x"), simple("d18", "y")));
    Check.ok("stored before the delete", rows(t).get("d17").containsKey(1));

    RecordingPut async = fill(new RecordingPut(), "async", 1, new int[] {4}, new int[] {1},
        qv("a", "AV", 3, true, true));
    VelkPut del17 = put("d17", 17, new int[0], new int[0]);
    del17.rowTimeStamp = 99;
    VelkPut del18 = put("d18", 18, new int[0], new int[0]);
    VelkKeyValue exact = ser("a", "", 9, true, true);
    exact.deleteColumn = true;
    VelkPut[] all = {
        // Two versions of c1, one of c2 in family 1; family 2 has no cells; family 3 after it.
        put("put", 0, new int[] {1, 2, 3}, new int[] {3, 0, 1}, ser("c1", "v20", 20, true, false),
            ser("c1", "v10", 10, false, true), ser("c2", "x", 5, true, true),
            ser("d", "", 7, true, true)),
        async,
        del17,
        del18,
        put("del20", 20, new int[] {1, 2}, new int[] {2, 1}, exact, ser("b", "", 8, true, true),
            ser("", "", 6, true, true)),
        put("del24", 24, new int[] {1, 2}, new int[] {1, 1}, qv("q", null, 4, true, true),
            qv("", null, 2, true, true)),
        // Nothing to write and no delete: skipped.
        put("empty", 0, new int[0], new int[0]),
    };
    Check.eq("put of every type", 0, puts(t, true, true, false, all));
    Map<String, Map<Integer, String>> r = rows(t);
    Map<Integer, String> p = r.get("put");
    Check.ok("put row stored", p != null);
    if (p != null) {
      Check.eq("families with cells only", 2, p.size());
      Check.eq("family 1: a column's name once, the last flag on its last value",
          Stream.map().col("c1").bin(20, "v20", false).bin(10, "v10", true).col("c2")
              .bin(5, "x", true).hex(), p.get(1));
      Check.eq("family 3 read on from family 1's cells", Stream.map().col("d").bin(7, "", true).hex(),
          p.get(3));
    }
    Check.eq("asynchronous put from qualifier and value",
        Stream.map().col("a").bin(3, "AV", true).hex(), r.get("async").get(4));
    Check.eq("type 17 deletes the row", 0, r.get("d17").size());
    Check.eq("type 18 deletes the row", 0, r.get("d18").size());
    Check.eq("type 20: delete-exact, column delete",
        Stream.map().col("a").deleteExact(9).col("b").delete(8).hex(), r.get("del20").get(1));
    Check.eq("type 20 with an empty column: row-level delete", Stream.rowDelete(6).hex(),
        r.get("del20").get(2));
    Check.eq("type 24: column delete", Stream.map().col("q").delete(4).hex(), r.get("del24").get(1));
    Check.eq("type 24 with an empty qualifier: row-level delete", Stream.rowDelete(2).hex(),
        r.get("del24").get(2));
    Check.ok("empty put skipped", !r.containsKey("empty"));
    Check.eq("asynchronous put completed once", 1, async.doneCalls.get());
    Check.eq("no row refused by the server", "0", stat(t, "bad"));
    Check.eq("close", 0, Tables.close(clnt, t));
  }

  /** Calls refused before or while their rows are buffered, and what they leave buffered. */
  static void refusals() throws Exception {
    long t = newTable();
    Check.eq("no table handle", 22, puts(0, false, false, false, simple("k", "v")));
    Check.eq("null put array", 22, VelkTableTools.PutOrDeleteRPC(clnt, t, null, true, true, false));
    Check.eq("FlushPuts without a table", 22, VelkTableTools.FlushPuts(clnt, 0));
    Check.eq("empty put array", 0, puts(t, true, true, false));
    Check.eq("empty array touches no buffer", 0, Tables.openBuffers(t));

    // Row by row: the rows before a null element stay buffered.
    Check.eq("null element", 22, puts(t, false, false, false, simple("n1", "a"), null,
        simple("n3", "c")));
    Check.ok("blocking without flushing returns with the row buffered",
        puts(t, true, false, false, simple("n4", "d")) == 0 && Tables.openBuffers(t) > 0);
    VelkPut big = simple("big", "v");
    big.rowTotalBytes = 2147483647L;
    Check.eq("row of 2^31-1 bytes", 7, puts(t, false, false, false, big));
    Check.eq("FlushPuts", 0, VelkTableTools.FlushPuts(clnt, t));
    Map<String, Map<Integer, String>> r = rows(t);
    Check.ok("row before the null element stored", r.containsKey("n1") && r.containsKey("n4"));
    Check.ok("rows from the null element on not stored", !r.containsKey("n3") && !r.containsKey("big"));

    // Cells that break the put's own counts fail the flush that reads them.
    VelkPut missing = put("missing", 0, new int[] {1}, new int[] {2}, ser("c", "v", 1, true, true));
    Check.eq("cell missing at flush time", 22, puts(t, true, true, false, missing));
    VelkKeyValue outside = ser("c", "v", 1, true, true);
    outside.valueLen = 1000;
    Check.eq("value outside its array", 22,
        puts(t, true, true, false, put("outside", 0, new int[] {1}, new int[] {1}, outside)));
    VelkPut shortCounts = put("short", 0, new int[] {1}, new int[] {1}, ser("c", "v", 1, true, true));
    shortCounts.numFamilies = 2;
    Check.eq("family counts shorter than numFamilies", 22, puts(t, true, true, false, shortCounts));
    Check.ok("none of them stored", !rows(t).containsKey("missing") && !rows(t).containsKey("outside"));

    // A background flush that failed: 5 for the next put, its own code for FlushPuts.
    Tables.failBackgroundFlush(t, 13);
    Check.eq("put after a failed background flush", 5, puts(t, false, false, false, simple("b", "v")));
    Check.eq("the error was cleared", 0, puts(t, false, false, false, simple("b", "v")));
    Tables.failBackgroundFlush(t, 13);
    Check.eq("FlushPuts returns the stored code", 13, VelkTableTools.FlushPuts(clnt, t));
    Check.eq("FlushPuts after it", 0, VelkTableTools.FlushPuts(clnt, t));
    Check.eq("close", 0, Tables.close(clnt, t));
  }

  static void rowMutations() throws Exception {
    long t = newTable();
    tc.control("fs0 db putreset");
    VelkPut a = put("rm", 0, new int[] {1}, new int[] {1}, ser("a", "1", 5, true, true));
    VelkPut b = put("rm", 0, new int[] {2}, new int[] {1}, ser("b", "2", 5, true, true));
    VelkPut d = put("rm", 24, new int[] {3}, new int[] {1}, qv("z", null, 4, true, true));
    VelkPut empty = put("rm", 0, new int[0], new int[0]);
    Check.eq("row mutation", 0, puts(t, true, true, true, a, empty, b, d));
    Map<Integer, String> r = rows(t).get("rm");
    Check.ok("all families of the mutation stored", r != null && r.size() == 3);
    String log = tc.control("fs0 db putlog");
    Check.ok("one put request with the three rows: " + log, log.matches("OK 3:\\d+:rm,rm,rm"));

    // Refused mutations buffer none of their puts.
    VelkPut other = put("rm2", 0, new int[] {1}, new int[] {1}, ser("a", "x", 5, true, true));
    VelkPut huge1 = simple("rm3", "a");
    VelkPut huge2 = simple("rm3", "b");
    huge1.rowTotalBytes = 1L << 30;
    huge2.rowTotalBytes = 1L << 30;
    Object[][] cases = {
        {"null second element", 22, new VelkPut[] {simple("rm4", "a"), null, simple("rm4", "c")}},
        {"a put of another row", 22, new VelkPut[] {simple("rm5", "a"), other}},
        {"more than 2^31-2 bytes in all", 7, new VelkPut[] {huge1, huge2}},
    };
    for (Object[] c : cases) {
      Check.eq((String) c[0], c[1], puts(t, false, false, true, (VelkPut[]) c[2]));
    }
    Check.eq("nothing of them buffered", 0, Tables.openBuffers(t));
    Check.eq("FlushPuts", 0, VelkTableTools.FlushPuts(clnt, t));
    Map<String, Map<Integer, String>> all = rows(t);
    Check.ok("none stored", !all.containsKey("rm4") && !all.containsKey("rm5")
        && !all.containsKey("rm2") && !all.containsKey("rm3"));
    Check.eq("close", 0, Tables.close(clnt, t));
  }

  /** Asynchronous puts: one done() per buffer, on the first put, the rest linked by next. */
  static void completions() throws Exception {
    long t = newTable();
    RecordingPut first = fill(new RecordingPut(), "a1", 1, new int[] {1}, new int[] {1},
        qv("c", "1", 1, true, true));
    RecordingPut second = fill(new RecordingPut(), "a2", 1, new int[] {1}, new int[] {1},
        qv("c", "2", 1, true, true));
    second.next = first;  // left from an earlier use: the chain must end at second
    Check.eq("two asynchronous puts", 0, puts(t, true, true, false, first, second));
    Check.eq("done() once, on the first", 1, first.doneCalls.get());
    Check.eq("not on the second", 0, second.doneCalls.get());
    Check.ok("the first links the second", first.next == second);
    Check.ok("the chain ends at the second", second.next == null);
    Check.eq("status of the flush", 0, first.seenStatus.get());

    // Callback code of ordinary depth runs on the flusher thread's stack.
    RecordingPut deep = fill(new RecordingPut(), "a0", 1, new int[] {1}, new int[] {1},
        qv("c", "0", 1, true, true));
    deep.depth = 1500;
    Check.eq("put with a deep done()", 0, puts(t, true, true, false, deep));
    Check.ok("done() went 1500 frames down and returned", deep.deepReturned);

    // Handed to the flushers without waiting: done() comes later, FlushPuts waits for it.
    RecordingPut later = fill(new RecordingPut(), "a4", 1, new int[] {1}, new int[] {1},
        qv("c", "4", 1, true, true));
    Check.eq("flush without blocking", 0, puts(t, false, true, false, later));
    Check.eq("FlushPuts", 0, VelkTableTools.FlushPuts(clnt, t));
    Check.eq("done() after the flush", 1, later.doneCalls.get());
    Check.ok("row stored", rows(t).containsKey("a4"));

    // A row the server refuses with 13: the flush fails, and done() learns it.
    tc.control("fs0 db putscript 13");
    RecordingPut refused = fill(new RecordingPut(), "a3", 1, new int[] {1}, new int[] {1},
        qv("c", "3", 1, true, true));
    Check.eq("blocking flush of a refused row", 13, puts(t, true, true, false, refused));
    Check.eq("done() with the flush's error", 13, refused.seenStatus.get());

    // One call of 48 asynchronous puts into one tablet, one of them with a cell its counts
    // promise but do not hold: the call's rows are one buffer, and its one done() (on the first
    // put, in key order) carries the flush's error.
    RecordingPut[] batch = new RecordingPut[48];
    RecordingPut.allDone.set(0);
    for (int i = 0; i < batch.length; i++) {
      String key = String.format("b%02d", i);
      batch[i] = fill(new RecordingPut(), key, 1, new int[] {1}, new int[] {i == 29 ? 2 : 1},
          qv("c", key, 1, true, true));
    }
    Check.eq("asynchronous batch with a bad cell", 0, puts(t, false, false, false, batch));
    Check.eq("FlushPuts reports the failed flush", 22, VelkTableTools.FlushPuts(clnt, t));
    Check.eq("one done() for the batch", 1, RecordingPut.allDone.get());
    Check.eq("on its first put", 1, batch[0].doneCalls.get());
    Check.eq("with the flush's error", 22, batch[0].seenStatus.get());
    Check.ok("none of the batch stored", !rows(t).containsKey("b00"));
    Check.eq("close", 0, Tables.close(clnt, t));
  }

  /**
   * Thousands of rows read and completed on the flusher threads, every done() throwing: the JVM
   * (run with -Xcheck:jni) must report no pending exception and no local references piling up.
   */
  static void manyRowsOnFlusherThreads() throws Exception {
    long t = newTable();
    int n = 6000;
    RecordingPut.allDone.set(0);
    int async = 0;
    for (int i = 0; i < n; i += 100) {
      VelkPut[] batch = new VelkPut[100];
      for (int j = 0; j < 100; j++) {
        String key = String.format("m%05d", i + j);
        if ((j & 1) == 0) {
          RecordingPut p = fill(new RecordingPut(), key, 1, new int[] {1, 2}, new int[] {1, 1},
              qv("c", "value " + key, 1, true, true), qv("d", "more " + key, 2, true, true));
          p.throwInDone = true;
          batch[j] = p;
          async++;
        } else {
          batch[j] = put(key, 0, new int[] {1}, new int[] {2}, ser("c", "v" + key, 2, true, false),
              ser("c", "w" + key, 1, false, true));
        }
      }
      Check.eq("batch " + i, 0, puts(t, false, false, false, batch));
    }
    Check.eq("FlushPuts of many buffers", 0, VelkTableTools.FlushPuts(clnt, t));
    Check.eq("rows stored", String.valueOf(n), stat(t, "rows"));
    Check.eq("no row refused by the server", "0", stat(t, "bad"));
    Check.ok("several put requests", Integer.parseInt(stat(t, "puts")) > 4);
    Check.ok("one done() per buffer at most: " + RecordingPut.allDone.get(),
        RecordingPut.allDone.get() > 0 && RecordingPut.allDone.get() < async);
    // The threads that ran the throwing done() calls go on flushing.
    Check.eq("a put after them", 0, puts(t, true, true, false, simple("zz", "after")));
    Check.eq("close", 0, Tables.close(clnt, t));
  }

  /**
   * A host that refills its put array for the next call before the rows of the first are flushed,
   * and keeps no other reference to the first puts: each row is still encoded from its own put.
   */
  static void reusedPutArray() throws Exception {
    long t = newTable();
    VelkPut[] a = new VelkPut[3];
    for (int i = 0; i < 3; i++) a[i] = simple("r" + i, "first " + i);
    Check.eq("first call", 0, puts(t, false, false, false, a));
    for (int i = 0; i < 3; i++) a[i] = simple("r" + (i + 3), "second " + i);
    Check.eq("second call, same array", 0, puts(t, false, false, false, a));
    a = null;
    System.gc();
    Check.eq("FlushPuts", 0, VelkTableTools.FlushPuts(clnt, t));

    long ref = newTable();
    for (int i = 0; i < 3; i++) {
      Check.eq("reference row", 0, puts(ref, true, true, false, simple("r" + i, "first " + i)));
      Check.eq("reference row", 0,
          puts(ref, true, true, false, simple("r" + (i + 3), "second " + i)));
    }
    Check.eq("rows as their own puts gave them", rows(ref), rows(t));
    Check.eq("close", 0, Tables.close(clnt, t));
    Check.eq("close", 0, Tables.close(clnt, ref));
  }

  static VelkRowConstraint constraint(long min, long max, int versions, int[] fams, int[] cols,
      String... names) {
    VelkRowConstraint rc = new VelkRowConstraint();
    rc.minStamp = min;
    rc.maxStamp = max;
    rc.maxVersions = versions;
    rc.numFamilies = fams.length;
    rc.families = fams;
    rc.columnsPerFamily = cols;
    rc.numColumns = names.length;
    rc.columns = new byte[names.length][];
    for (int i = 0; i < names.length; i++) rc.columns[i] = utf8(names[i]);
    return rc;
  }

  /** A host's get object whose key comes from a base class of its own. */
  static class Keyed {
    public byte[] key;
  }

  static class HostGet extends Keyed {
    public VelkRowConstraint rowConstraint;
    public byte[] filter;
    public VelkResult result;
    public long arenaAddr;
  }

  static final class OtherGet extends HostGet {}

  /** Row constraints into their message, and decoded rows into a result. */
  static void tableObjects() {
    Check.ok("get object with an inherited key", Tables.getFields(new OtherGet()));
    Check.ok("and one of its base class", Tables.getFields(new HostGet()));
    Check.ok("not an object of another class", !Tables.getFields(new Keyed()));
    Check.ok("nor null", !Tables.getFields(null));
    long max = Long.MAX_VALUE;
    VelkRowConstraint longer = constraint(0, max, 1, new int[] {3}, new int[] {1}, "x");
    longer.numColumns = 2;
    VelkRowConstraint fewFamilies = constraint(0, max, 1, new int[] {3}, new int[] {0});
    fewFamilies.numFamilies = 2;
    VelkRowConstraint colsWithoutFamilies = constraint(0, max, 1, new int[0], new int[0], "x");
    Object[][] cases = {
        {"no bounds", constraint(0, max, 4, new int[0], new int[0]), false, "min=- max=- versions=-"},
        {"versions when asked", constraint(0, max, 4, new int[0], new int[0]), true,
            "min=- max=- versions=4"},
        {"lower bound only", constraint(5, max, 1, new int[0], new int[0]), false,
            "min=5 max=- versions=-"},
        {"both bounds", constraint(5, 9, 1, new int[0], new int[0]), false, "min=5 max=9 versions=-"},
        {"a whole family and two columns", constraint(0, max, 1, new int[] {3, 7}, new int[] {0, 2},
            "x", "y"), false, "min=- max=- versions=- 3: 7:x,y"},
        {"numColumns not the array's length", longer, false, "error 22"},
        {"arrays shorter than numFamilies", fewFamilies, false, "error 22"},
        {"columns without families", colsWithoutFamilies, false, "error 22"},
    };
    for (Object[] c : cases) {
      Check.eq("constraint: " + c[0], c[3],
          Tables.rowConstraint(c[1], (Boolean) c[2]));
    }
    Check.eq("null constraint", "min=- max=- versions=-", Tables.rowConstraint(null, true));

    // Columns a (two values) and b (one) of one family.
    byte[] row = Stream.map().col("a").bin(5, "x", false).bin(4, "yy", true).col("b")
        .bin(7, "zzz", true).bytes();
    VelkResult res = new VelkResult();
    Check.ok("result written", Tables.setResult(res, row, new int[] {row.length}));
    Check.eq("versions", "[2, 1, 0]", java.util.Arrays.toString(res.versions));
    Check.eq("column offsets", "[3, 29, 0]", java.util.Arrays.toString(res.columnOffsets));
    Check.eq("column lengths", "[1, 1, 0]", java.util.Arrays.toString(res.columnLengths));
    Check.eq("value offsets", "[14, 25, 40]", java.util.Arrays.toString(res.valueOffsets));
    Check.eq("value lengths", "[1, 2, 3]", java.util.Arrays.toString(res.valueLengths));
    Check.eq("timestamps", "[5, 4, 7]", java.util.Arrays.toString(res.timestamps));
    byte[] bad = Stream.map().col("a").delete(3).bytes();
    VelkResult untouched = new VelkResult();
    Check.ok("a delete token is no reply row", !Tables.setResult(untouched, bad,
        new int[] {bad.length}));
    Check.ok("and writes nothing", untouched.versions == null);
  }

  /** The bulk-load form of the row encoder and the append form of the cell reader. */
  static void bulkAndAppendForms() {
    long dflt = Long.MAX_VALUE;
    VelkPut two = put("k", 0, new int[] {1, 2, 5}, new int[] {2, 0, 1},
        ser("a", "x", 9, true, false), ser("a", "y", 5, false, true), ser("b", "z", dflt, true, true));
    String f1 = Stream.map().col("a").bin(9, "x", false).bin(5, "y", true).hex();
    String f5 = Stream.map().col("b").bin(dflt, "z", true).hex();
    Check.eq("bulk row: families with cells, time ranges without the default version",
        "dropped 1:" + f1.length() / 2 + ":5:9:" + f1 + " 5:" + f5.length() / 2 + ":" + dflt + ":"
            + Long.MIN_VALUE + ":" + f5,
        Tables.bulkRow(two));
    Check.eq("bulk row of a whole-row delete", "dropped", Tables.bulkRow(put("k", 17, new int[0],
        new int[0])));
    VelkPut async = put("k", 1, new int[] {1}, new int[] {1}, qv("q", "v", 3, true, true));
    Check.ok("an asynchronous put stays referenced", Tables.bulkRow(async).startsWith("kept 1:"));
    int[] fams = new int[65];
    int[] ones = new int[65];
    VelkKeyValue[] cells = new VelkKeyValue[65];
    for (int i = 0; i < 65; i++) {
      fams[i] = i + 1;
      ones[i] = 1;
      cells[i] = ser("c", "v", 1, true, true);
    }
    Check.eq("65 families with cells", "error 22", Tables.bulkRow(put("k", 0, fams, ones, cells)));

    VelkPut app = put("k", 0, new int[] {1}, new int[] {2}, ser("c1", "v1", 1, true, true),
        ser("c2", "", 1, true, true));
    Check.eq("append cells", " c1=v1 c2=", Tables.appendCells(app));
    app.keyvals[1].columnOff = -1;
    Check.eq("append cell outside its array", "error 22", Tables.appendCells(app));
    app.keyvals = new VelkKeyValue[] {app.keyvals[0]};
    Check.eq("append cell missing", "error 22", Tables.appendCells(app));
  }
}
