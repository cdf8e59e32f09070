package jnitest;

import com.velk.fs.jni.VelkKeyValue;
import com.velk.fs.jni.VelkPut;
import com.velk.fs.jni.VelkTableTools;
import java.io.ByteArrayOutputStream;
import java.lang.ref.WeakReference;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;

/**
 * Bulk loads through the natives into tables of the test cluster. The table server reads the
 * spill files the loads write with its own reader and stores their rows; each row's cells are
 * compared with cell streams written here from the format, independently of the library's
 * encoder.
 */
public final class BulkLoadTest {
  /** Put types: a put with serialized cells, an asynchronous put. */
  static final byte PUT = 0;
  static final byte ASYNC_PUT = 1;

  static TestCluster tc;
  static long clnt;
  static int tables;

  /** One column of one family: name and value at version ts. */
  record Cell(int family, String column, byte[] value, long ts) {}

  /** The family's cell stream: one last value per column, columns in the order given. */
  static String stream(List<Cell> cells) {
    ByteArrayOutputStream o = new ByteArrayOutputStream();
    o.write(0x84);
    for (Cell c : cells) {
      byte[] name = c.column.getBytes(StandardCharsets.UTF_8);
      o.write(name.length & 0xff);
      o.write(name.length >> 8);
      o.writeBytes(name);
      int n = c.value.length;
      int width = n <= 0xff ? 1 : n <= 0xffff ? 2 : 4;
      o.write(0x80 | (width == 1 ? 16 : width == 2 ? 17 : 18));
      for (int i = 0; i < 8; i++) o.write((int) (c.ts >>> (8 * i)) & 0xff);
      for (int i = 0; i < width; i++) o.write((n >>> (8 * i)) & 0xff);
      o.writeBytes(c.value);
    }
    StringBuilder h = new StringBuilder();
    for (byte b : o.toByteArray()) h.append(String.format("%02x", b & 0xff));
    return h.toString();
  }

  /** What the table server should hold for a row: "id:hex;" per family, ascending ids. */
  static String expected(List<Cell> cells) {
    TreeMap<Integer, List<Cell>> byFamily = new TreeMap<>();
    for (Cell c : cells) byFamily.computeIfAbsent(c.family, k -> new ArrayList<>()).add(c);
    StringBuilder s = new StringBuilder();
    for (Map.Entry<Integer, List<Cell>> e : byFamily.entrySet()) {
      s.append(e.getKey()).append(':').append(stream(e.getValue())).append(';');
    }
    return s.toString();
  }

  /**
   * A put of the cells (families in order of first appearance), type 0 with the cells in the
   * serialized form, type 1 with qualifier and value; rowTotalBytes as the host estimates it unless
   * estimate is not negative.
   */
  static VelkPut put(String key, byte type, long estimate, Cell... cells) {
    VelkPut p = new VelkPut();
    p.key = key.getBytes(StandardCharsets.UTF_8);
    p.type = type;
    List<Integer> fams = new ArrayList<>();
    List<Integer> counts = new ArrayList<>();
    long total = p.key.length;
    p.keyvals = new VelkKeyValue[cells.length];
    for (int i = 0; i < cells.length; i++) {
      Cell c = cells[i];
      if (fams.isEmpty() || fams.get(fams.size() - 1) != c.family) {
        fams.add(c.family);
        counts.add(0);
      }
      counts.set(counts.size() - 1, counts.get(counts.size() - 1) + 1);
      byte[] col = c.column.getBytes(StandardCharsets.UTF_8);
      VelkKeyValue kv = new VelkKeyValue();
      if (type == ASYNC_PUT) {
        kv.qualifier = col;
        kv.value = c.value;
      } else {
        // Column and value inside a larger array, as a host's serialized cell is.
        kv.serializedKeyValue = new byte[3 + col.length + c.value.length];
        kv.columnOff = 3;
        kv.columnLen = col.length;
        kv.valueOff = 3 + col.length;
        kv.valueLen = c.value.length;
        System.arraycopy(col, 0, kv.serializedKeyValue, 3, col.length);
        System.arraycopy(c.value, 0, kv.serializedKeyValue, 3 + col.length, c.value.length);
      }
      kv.firstCell = true;
      kv.lastCell = true;
      kv.timestamp = c.ts;
      p.keyvals[i] = kv;
      total += col.length + c.value.length;
    }
    p.numCells = cells.length;
    p.numFamilies = fams.size();
    p.families = fams.stream().mapToInt(Integer::intValue).toArray();
    p.cellsPerFamily = counts.stream().mapToInt(Integer::intValue).toArray();
    p.rowTotalBytes = estimate >= 0 ? estimate : total;
    return p;
  }

  static Cell cell(String column, String value, long ts) {
    return new Cell(1, column, value.getBytes(StandardCharsets.UTF_8), ts);
  }

  static VelkPut simple(String key) {
    return put(key, PUT, -1, cell("c", "v-" + key, 5));
  }

  /** A new table /bulk<n> (its one tablet cut into partitions when given) opened; [fid, handle]. */
  static Object[] table(boolean bulkLoad, String partitions) throws Exception {
    String name = "bulk" + (++tables);
    String fid = Tables.create(clnt, name, bulkLoad);
    Check.ok(name + " made", fid != null);
    if (partitions != null) {
      Check.ok("partitions", tc.ok("fs0 db partitions " + fid + " - " + partitions));
    }
    long t = Tables.open(clnt, "/" + name);
    Check.ok(name + " opened", t != 0);
    return new Object[] {fid, t};
  }

  /** The table server's rows of the table: key -> "id:hex;...". */
  static Map<String, String> rows(String fid) throws Exception {
    String answer = tc.control("fs0 db rows " + fid);
    Check.ok("rows of " + fid + ": " + answer.substring(0, Math.min(answer.length(), 80)),
        answer.startsWith("OK"));
    Map<String, String> m = new TreeMap<>();
    for (String w : answer.split(" ")) {
      int eq = w.indexOf('=');
      if (eq > 0) m.put(w.substring(0, eq), w.substring(eq + 1));
    }
    return m;
  }

  static void fullLoad() throws Exception {
    Object[] tb = table(true, null);
    String fid = (String) tb[0];
    long t = (Long) tb[1];
    // A second family, made on the server and learnt through the schema natives, so that the
    // loader's schema has it.
    Check.eq("second family", 0, Tables.addFamily(clnt, t, "f2"));
    Check.eq("its id", 2, VelkTableTools.GetColumnFamilyId(clnt, t, "f2", null));

    Map<String, String> want = new TreeMap<>();
    long bl = VelkTableTools.GetBulkLoader(clnt, t);
    Check.ok("loader", bl != 0);

    // One call: small rows, a row whose estimate is above the first buffer, small rows after it.
    List<Object> call = new ArrayList<>();
    for (int i = 0; i < 12; i++) {
      String key = String.format("r%02d", i);
      Cell c;
      if (i == 5) {
        byte[] big = new byte[100000];
        for (int j = 0; j < big.length; j++) big[j] = (byte) (j * 7);
        c = new Cell(1, "big", big, 9);
      } else {
        c = cell("c", "v-" + key, 5 + i);
      }
      call.add(put(key, PUT, -1, c));
      want.put(key, expected(List.of(c)));
    }
    Check.eq("first call", 0, VelkTableTools.BulkLoaderAppend(clnt, t, bl, call.toArray()));

    // A second call: a row that its estimate far understates, a row of two families with
    // two columns in the first, and an asynchronous put (cells from qualifier and value).
    Cell[] two = {
      cell("a", "one", 3), cell("b", "two", 4),
      new Cell(2, "x", "in-f2".getBytes(StandardCharsets.UTF_8), 6),
    };
    byte[] wide = new byte[70000];
    Arrays.fill(wide, (byte) 'w');
    Cell under = new Cell(1, "u", wide, 8);
    Cell async = cell("q", "async", 11);
    Object[] second = {
      put("r12", PUT, 0, under),
      put("r13", PUT, -1, two),
      put("r14", ASYNC_PUT, -1, async),
    };
    want.put("r12", expected(List.of(under)));
    want.put("r13", expected(List.of(two)));
    want.put("r14", expected(List.of(async)));
    Check.eq("second call", 0, VelkTableTools.BulkLoaderAppend(clnt, t, bl, second));
    Check.eq("close", 0, VelkTableTools.BulkLoaderClose(clnt, t, bl));

    Check.eq("rows imported as written", want, rows(fid));
    String imports = tc.control("fs0 db imports");
    Check.ok("segments imported, the load's first marked: " + imports,
        imports.contains("rows=15 ") && !imports.contains("segments=0 ")
            && imports.contains("first=1 "));
    String fsCalls = tc.control("fs0 counters");
    Check.ok("spill files made without a directory entry: " + fsCalls,
        fsCalls.matches(".* 44=[1-9].*"));
    Check.eq("table closed", 0, Tables.close(clnt, t));
  }

  /** An asynchronous put appended and then dropped by the host can be collected. */
  static WeakReference<VelkPut> appendAsync(long t, long bl, String key) {
    VelkPut p = put(key, ASYNC_PUT, -1, cell("c", "gone", 1));
    Check.eq("async put appended", 0, VelkTableTools.BulkLoaderAppend(clnt, t, bl, new Object[] {p}));
    return new WeakReference<>(p);
  }

  static void asyncPutReleased() throws Exception {
    Object[] tb = table(true, null);
    long t = (Long) tb[1];
    long bl = VelkTableTools.GetBulkLoader(clnt, t);
    WeakReference<VelkPut> ref = appendAsync(t, bl, "k1");
    for (int i = 0; i < 100 && ref.get() != null; i++) {
      System.gc();
      Thread.sleep(20);
    }
    Check.ok("the loader keeps no reference to an asynchronous put", ref.get() == null);
    Check.eq("close", 0, VelkTableTools.BulkLoaderClose(clnt, t, bl));
    Tables.close(clnt, t);
  }

  static void refusals() throws Exception {
    Object[] tb = table(true, null);
    String fid = (String) tb[0];
    long t = (Long) tb[1];
    Check.eq("loader of no table", 0L, VelkTableTools.GetBulkLoader(clnt, 0));
    Check.eq("loader without client", 0L, VelkTableTools.GetBulkLoader(0, t));

    long bl = VelkTableTools.GetBulkLoader(clnt, t);
    Object[] one = {simple("a0")};
    Object[][] bad = {
      // what, table, loader, array
      {"empty array", t, bl, new Object[0]},
      {"null array", t, bl, null},
      {"no loader", t, 0L, one},
      {"no table", 0L, bl, one},
    };
    for (Object[] c : bad) {
      Check.eq(c[0].toString(), 22,
          VelkTableTools.BulkLoaderAppend(clnt, (Long) c[1], (Long) c[2], (Object[]) c[3]));
    }

    // A null element ends the call: the puts before it are in the load.
    Check.eq("null third element", 22, VelkTableTools.BulkLoaderAppend(clnt, t, bl,
        new Object[] {simple("a1"), simple("a2"), null, simple("a3")}));

    // Puts refused before they reach the loader, which goes on.
    VelkPut noKey = simple("a4");
    noKey.key = null;
    VelkPut huge = simple("a4");
    huge.rowTotalBytes = 2147483647L;
    VelkPut wraps = simple("a4");
    wraps.rowTotalBytes = (1L << 32) + 10;  // small once cut to 32 bits
    VelkPut manyCells = simple("a4");
    manyCells.rowTotalBytes = 100;
    manyCells.numCells = 400000000;  // 7 bytes a cell pass 2^31
    VelkPut negative = simple("a4");
    negative.rowTotalBytes = -5;
    Cell[] spread = new Cell[65];
    for (int i = 0; i < spread.length; i++) {
      spread[i] = new Cell(i + 1, "c", new byte[] {1}, 1);
    }
    VelkPut tooManyFamilies = put("a4", PUT, -1, spread);
    Object[][] puts = {
      // what, element, result
      {"put without key", noKey, 22},
      {"row estimate at 2^31-1", huge, 7},
      {"row estimate above 2^32", wraps, 7},
      {"cells push the estimate past 2^31", manyCells, 7},
      {"negative estimate", negative, 22},
      {"65 families with cells", tooManyFamilies, 22},
      {"not a put", "a string", 22},
    };
    for (Object[] c : puts) {
      Check.eq(c[0].toString(), c[2],
          VelkTableTools.BulkLoaderAppend(clnt, t, bl, new Object[] {c[1]}));
    }

    // Close through a handle that is no table leaves the loader alive.
    Check.eq("close without table", -22, VelkTableTools.BulkLoaderClose(clnt, 0, bl));
    Check.eq("close without loader", 22, VelkTableTools.BulkLoaderClose(clnt, t, 0));
    Check.eq("append after the refused close", 0,
        VelkTableTools.BulkLoaderAppend(clnt, t, bl, new Object[] {simple("a5")}));
    Check.eq("close", 0, VelkTableTools.BulkLoaderClose(clnt, t, bl));
    Check.eq("rows of the refused calls' earlier puts", List.of("a1", "a2", "a5"),
        new ArrayList<>(rows(fid).keySet()));

    // Out of order: that call fails, later calls drop their rows, close reports it.
    bl = VelkTableTools.GetBulkLoader(clnt, t);
    Check.eq("in order", 0, VelkTableTools.BulkLoaderAppend(clnt, t, bl,
        new Object[] {simple("b1"), simple("b3")}));
    Check.eq("out of order", 22,
        VelkTableTools.BulkLoaderAppend(clnt, t, bl, new Object[] {simple("b2")}));
    Check.eq("later call", 0,
        VelkTableTools.BulkLoaderAppend(clnt, t, bl, new Object[] {simple("b4")}));
    Check.eq("close reports the saved error", 22, VelkTableTools.BulkLoaderClose(clnt, t, bl));
    Tables.close(clnt, t);
  }

  static void incrementalLoad() throws Exception {
    // Without partitions an incremental load cannot start its rows.
    Object[] tb = table(false, null);
    long t = (Long) tb[1];
    long bl = VelkTableTools.GetBulkLoader(clnt, t);
    Check.ok("incremental loader", bl != 0);
    Check.eq("table without partitions", 22,
        VelkTableTools.BulkLoaderAppend(clnt, t, bl, new Object[] {simple("k1")}));
    Check.eq("close", 22, VelkTableTools.BulkLoaderClose(clnt, t, bl));
    Tables.close(clnt, t);

    tb = table(false, "k3,k6");
    String fid = (String) tb[0];
    t = (Long) tb[1];
    bl = VelkTableTools.GetBulkLoader(clnt, t);
    Object[] puts = new Object[8];
    for (int i = 0; i < puts.length; i++) puts[i] = simple("k" + (i + 1));
    Check.eq("incremental append", 0, VelkTableTools.BulkLoaderAppend(clnt, t, bl, puts));
    Check.eq("incremental close", 0, VelkTableTools.BulkLoaderClose(clnt, t, bl));
    Map<String, String> got = rows(fid);
    Check.eq("incremental rows", 8, got.size());
    Check.eq("incremental row", expected(List.of(cell("c", "v-k7", 5))), got.get("k7"));
    String imports = tc.control("fs0 db imports");
    Check.ok("buckets imported: " + imports, !imports.contains("buckets=0 "));
    Tables.close(clnt, t);

    // A table handle used first: a scan caches its tablet without the partition keys, which the
    // incremental loader then asks for.
    tb = table(false, "k3,k6");
    fid = (String) tb[0];
    t = (Long) tb[1];
    long s = VelkTableTools.GetScanner(clnt, t,
        new TableScan(Results.b(""), Results.b(""), Results.all()));
    Check.ok("scanner", s != 0);
    Check.eq("scan of the empty table", 0,
        VelkTableTools.ScanNext(clnt, t, s, 4, ScanTest.results(4)));
    Check.eq("scanner close", 0, VelkTableTools.ScannerClose(clnt, t, s));
    bl = VelkTableTools.GetBulkLoader(clnt, t);
    Check.eq("incremental append after a scan", 0,
        VelkTableTools.BulkLoaderAppend(clnt, t, bl, puts));
    Check.eq("incremental close after a scan", 0, VelkTableTools.BulkLoaderClose(clnt, t, bl));
    Check.eq("rows loaded after a scan", 8, rows(fid).size());
    Tables.close(clnt, t);
  }

  public static void main(String[] args) throws Exception {
    Tables.load();
    try (ClusterClient cc = ClusterClient.start(1, "--cldbs", "1")) {
      tc = cc.tc;
      clnt = cc.clnt;
      fullLoad();
      asyncPutReleased();
      refusals();
      incrementalLoad();
    }
    Check.finish();
  }
}
