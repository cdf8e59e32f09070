package jnitest;

import com.velk.fs.jni.VelkResult;
import com.velk.fs.jni.VelkTableTools;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * Scans against the test cluster's table server: whole tables across tablets and fetches, key
 * ranges, rows decoded into results over the scanner's buffers (the key first), batches cut to
 * the results the host gave, a fetch failing after rows were taken, and the refusals of the four
 * natives.
 */
public final class ScanTest {
  static TestCluster tc;
  static long clnt;
  static int tables;

  static Object[] table(String... splits) throws Exception {
    String name = "scans" + (++tables);
    String fid = Tables.create(clnt, name, false);
    Check.ok("table created", fid != null);
    for (String k : splits) Check.ok("split at " + k, tc.ok("fs0 db split " + fid + " " + k));
    long t = Tables.open(clnt, "/" + name);
    Check.ok("table opened", t != 0);
    return new Object[] {t, fid};
  }

  static VelkResult[] results(int n) {
    VelkResult[] r = new VelkResult[n];
    for (int i = 0; i < n; i++) r[i] = new VelkResult();
    return r;
  }

  static long scanner(long t, String start, String stop) {
    return VelkTableTools.GetScanner(clnt, t,
        new TableScan(Results.b(start), Results.b(stop), Results.all()));
  }

  /** Every row from the scanner, batch by batch: "key=first value" each. */
  static List<String> drain(long t, long s, int batch) {
    List<String> rows = new ArrayList<>();
    for (int round = 0; round < 100000; round++) {
      VelkResult[] r = results(batch);
      int rc = VelkTableTools.ScanNext(clnt, t, s, batch, r);
      Check.eq("ScanNext", 0, rc);
      int n = 0;
      while (n < batch && r[n].bbuf != null) {
        rows.add(Results.key(r[n]) + "=" + Results.firstValue(r[n]));
        n++;
      }
      Check.eq("old buffer cleared", 0, VelkTableTools.ScannerClearOldBuffer(clnt, t, s));
      if (rc != 0 || n == 0) break;
    }
    return rows;
  }

  public static void main(String[] args) throws Exception {
    Tables.load();
    try (ClusterClient cc = ClusterClient.start(1, "--cldbs", "1")) {
      tc = cc.tc;
      clnt = cc.clnt;
      wholeTableAndRanges();
      decodedRow();
      batchesCutToResults();
      failedFetchAfterRows();
      refusals();
    }
    Check.finish();
  }

  // Empty start and stop keys scan every row of every tablet in order, over several fetches; a
  // range gives its rows; the end of the range fills no result.
  static void wholeTableAndRanges() throws Exception {
    Object[] tf = table("row01500");
    long t = (Long) tf[0];
    String fid = (String) tf[1];
    Check.ok("rows filled", tc.ok("fs0 db fill " + fid + " 3000"));

    long s = scanner(t, "", "");
    Check.ok("scanner", s != 0);
    List<String> rows = drain(t, s, 1000);
    List<String> want = new ArrayList<>();
    for (int i = 0; i < 3000; i++) want.add(Results.fillKey(i) + "=" + Results.filled(i));
    Check.eq("every row in order", want, rows);
    VelkResult[] after = results(2);
    Check.eq("ScanNext at the end", 0, VelkTableTools.ScanNext(clnt, t, s, 2, after));
    Check.ok("no result filled at the end", after[0].bbuf == null && after[1].bbuf == null);
    Check.eq("close", 0, VelkTableTools.ScannerClose(clnt, t, s));

    s = scanner(t, "row01495", "row01505");
    Check.eq("a range across the tablets", want.subList(1495, 1505), drain(t, s, 4));
    Check.eq("close", 0, VelkTableTools.ScannerClose(clnt, t, s));

    TableScan scan = new TableScan(Results.b("row00010"), Results.b("row00013"), Results.all());
    scan.filter = new byte[0];
    s = VelkTableTools.GetScanner(clnt, t, scan);
    Check.ok("an empty filter is no filter", s != 0);
    Check.eq("its rows", want.subList(10, 13), drain(t, s, 10));
    Check.eq("close", 0, VelkTableTools.ScannerClose(clnt, t, s));
    Tables.close(clnt, t);
  }

  // bbuf starts with the key, then the families' streams; column and value offsets count from
  // the start of bbuf.
  static void decodedRow() throws Exception {
    Object[] tf = table();
    long t = (Long) tf[0];
    String fid = (String) tf[1];
    byte[] f1 = new Cells().column("a").value(5, "v5", false).value(3, "v3", true)
        .column("b").value(7, "bee", true).column("c").value(1, "cee", true).bytes();
    byte[] f2 = new Cells().column("d").value(9, "dee", true).bytes();
    Check.ok("row", tc.ok("fs0 db cells " + fid + " multi 1 " + Cells.hex(f1)));
    Check.ok("row", tc.ok("fs0 db cells " + fid + " multi 2 " + Cells.hex(f2)));
    long s = scanner(t, "", "");
    VelkResult[] r = results(1);
    Check.eq("ScanNext", 0, VelkTableTools.ScanNext(clnt, t, s, 1, r));
    VelkResult row = r[0];
    byte[] key = Results.b("multi");
    byte[] all = new byte[key.length + f1.length + f2.length];
    System.arraycopy(key, 0, all, 0, key.length);
    System.arraycopy(f1, 0, all, key.length, f1.length);
    System.arraycopy(f2, 0, all, key.length + f1.length, f2.length);
    Check.eq("bbuf: the key, then the streams", all, Results.bytes(row));
    Check.eq("keyLength", key.length, row.keyLength);
    Check.eq("bufSize", all.length, row.bufSize);
    Check.eq("cfIds", new int[] {1, 2}, row.cfIds);
    Check.eq("cellsPerFamily", new int[] {3, 1}, row.cellsPerFamily);
    Check.eq("versions", new int[] {2, 1, 1, 1, 0}, row.versions);
    List<String> got = new ArrayList<>();
    for (int c = 0; c < 4; c++) got.add(Results.column(row, c));
    for (int v = 0; v < 5; v++) got.add(Results.value(row, v));
    Check.eq("columns and values through offsets from the start of bbuf",
        Arrays.asList("a", "b", "c", "d", "v5", "v3", "bee", "cee", "dee"), got);
    Check.ok("timestamps", Arrays.equals(new long[] {5, 3, 7, 1, 9}, row.timestamps));
    Check.eq("close", 0, VelkTableTools.ScannerClose(clnt, t, s));
    Tables.close(clnt, t);
  }

  // More rows asked than results given: the batch is cut to the results, and the next call goes
  // on with the next row (none lost). No rows asked: nothing taken.
  static void batchesCutToResults() throws Exception {
    Object[] tf = table();
    long t = (Long) tf[0];
    String fid = (String) tf[1];
    Check.ok("rows filled", tc.ok("fs0 db fill " + fid + " 20"));
    long s = scanner(t, "", "");
    VelkResult[] r = results(3);
    Check.eq("100 rows asked into 3 results", 0, VelkTableTools.ScanNext(clnt, t, s, 100, r));
    Check.eq("third", Results.fillKey(2), Results.key(r[2]));
    Check.eq("no rows asked", 0, VelkTableTools.ScanNext(clnt, t, s, 0, results(1)));
    Check.eq("negative count", 0, VelkTableTools.ScanNext(clnt, t, s, -4, results(1)));
    r = results(50000);
    Check.eq("50000 rows asked", 0, VelkTableTools.ScanNext(clnt, t, s, 50000, r));
    Check.eq("the scan goes on at the fourth row", Results.fillKey(3), Results.key(r[0]));
    Check.eq("up to the last", Results.fillKey(19), Results.key(r[16]));
    Check.ok("and no further", r[17].bbuf == null);
    Check.eq("close", 0, VelkTableTools.ScannerClose(clnt, t, s));
    Tables.close(clnt, t);
  }

  // A fetch that fails after rows of the call were taken: those rows come filled with 0, the
  // error with the next call, then (27: to be resumed) the scan goes on after them.
  static void failedFetchAfterRows() throws Exception {
    Object[] tf = table("row00003");
    long t = (Long) tf[0];
    String fid = (String) tf[1];
    Check.ok("rows filled", tc.ok("fs0 db fill " + fid + " 5"));
    long s = scanner(t, "", "");
    Check.ok("scanner", s != 0);
    Check.ok("fault", tc.ok("fs0 db fault 2 status 27 times 1"));
    VelkResult[] r = results(10);
    Check.eq("rows of the first tablet", 0, VelkTableTools.ScanNext(clnt, t, s, 10, r));
    List<String> keys = new ArrayList<>();
    for (int i = 0; i < 10 && r[i].bbuf != null; i++) keys.add(Results.key(r[i]));
    Check.eq("the first tablet's rows delivered",
        Arrays.asList(Results.fillKey(0), Results.fillKey(1), Results.fillKey(2)), keys);
    r = results(10);
    Check.eq("the error with the next call", -27, VelkTableTools.ScanNext(clnt, t, s, 10, r));
    Check.ok("and no row", r[0].bbuf == null);
    Check.eq("old buffer cleared", 0, VelkTableTools.ScannerClearOldBuffer(clnt, t, s));
    Check.eq("then the rest", Arrays.asList(Results.fillKey(3) + "=" + Results.filled(3),
        Results.fillKey(4) + "=" + Results.filled(4)), drain(t, s, 10));
    Check.eq("close", 0, VelkTableTools.ScannerClose(clnt, t, s));
    Tables.close(clnt, t);
  }

  static void refusals() throws Exception {
    Object[] tf = table();
    long t = (Long) tf[0];
    String fid = (String) tf[1];
    Check.ok("rows filled", tc.ok("fs0 db fill " + fid + " 5"));
    Check.ok("bad row", tc.ok("fs0 db cells " + fid + " row00002x 1 84ff"));

    Check.eq("GetScanner without a table handle", 0L, scanner(0, "", ""));
    Check.eq("null scan object", 0L, VelkTableTools.GetScanner(clnt, t, null));
    TableScan bad = new TableScan(new byte[0], new byte[0], Results.all());
    bad.filter = new byte[] {(byte) 0xff, (byte) 0xff, (byte) 0xff};
    Check.eq("unparsable filter", 0L, VelkTableTools.GetScanner(clnt, t, bad));
    Tables.failBackgroundFlush(t, 13);
    Check.eq("GetScanner after a failed background flush", 0L, scanner(t, "", ""));

    long s = scanner(t, "", "");
    Check.ok("scanner", s != 0);
    Check.eq("ScanNext without a table handle", -22,
        VelkTableTools.ScanNext(clnt, 0, s, 1, results(1)));
    Check.eq("zero scanner", -22, VelkTableTools.ScanNext(clnt, t, 0, 1, results(1)));
    Check.eq("ClearOldBuffer of a zero scanner", -22,
        VelkTableTools.ScannerClearOldBuffer(clnt, t, 0));
    Check.eq("Close of a zero scanner", -22, VelkTableTools.ScannerClose(clnt, t, 0));
    Check.eq("null results", -22, VelkTableTools.ScanNext(clnt, t, s, 1, null));
    Tables.failBackgroundFlush(t, 13);
    Check.eq("ScanNext after a failed background flush", -5,
        VelkTableTools.ScanNext(clnt, t, s, 1, results(1)));

    VelkResult[] r = new VelkResult[] {new VelkResult(), null};
    Check.eq("null result element", -22, VelkTableTools.ScanNext(clnt, t, s, 2, r));
    Check.eq("the rows before it filled", Results.fillKey(0), Results.key(r[0]));
    r = results(3);
    Check.eq("undecodable row", -22, VelkTableTools.ScanNext(clnt, t, s, 3, r));
    Check.eq("rows before it stay filled", Results.fillKey(2), Results.key(r[0]));

    Tables.failBackgroundFlush(t, 13);
    Check.eq("ClearOldBuffer after a failed background flush", -5,
        VelkTableTools.ScannerClearOldBuffer(clnt, t, s));
    Tables.failBackgroundFlush(t, 13);
    Check.eq("close after a failed background flush", -5, VelkTableTools.ScannerClose(clnt, t, s));
    Check.eq("a second close closes", 0, VelkTableTools.ScannerClose(clnt, t, s));
    Tables.close(clnt, t);
  }
}
