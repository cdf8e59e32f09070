package jnitest;

import com.velk.fs.jni.VelkResult;
import com.velk.fs.jni.VelkTableTools;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * Gets against the test cluster's table server: rows decoded into results over the call's native
 * memory, keys grouped by tablet into requests of at most 100 rows (seen in the server's log of
 * get requests), rows without room or outside their tablet sent again on their own, tablet moves,
 * and the refusals.
 */
public final class GetTest {
  static TestCluster tc;
  static long clnt;
  static int tables;

  /** A new table split at the keys: {handle, fid}. */
  static Object[] table(String... splits) throws Exception {
    String name = "gets" + (++tables);
    String fid = Tables.create(clnt, name, false);
    Check.ok("table created", fid != null);
    for (String k : splits) Check.ok("split at " + k, tc.ok("fs0 db split " + fid + " " + k));
    long t = Tables.open(clnt, "/" + name);
    Check.ok("table opened", t != 0);
    return new Object[] {t, fid};
  }

  static TableGet[] gets(String... keys) {
    TableGet[] g = new TableGet[keys.length];
    for (int i = 0; i < keys.length; i++) g[i] = new TableGet(Results.b(keys[i]), Results.all());
    return g;
  }

  /** The get requests since the last call: "rows:key,key" each (tablet fid left out). */
  static List<String> requests() throws Exception {
    String[] w = tc.control("fs0 db getlog").split(" ");
    List<String> out = new ArrayList<>();
    for (int i = 1; i < w.length; i++) out.add(w[i].substring(w[i].indexOf(':') + 1));
    return out;
  }

  /** The tablets the get requests since the last call went to. */
  static List<String> tablets() throws Exception {
    String[] w = tc.control("fs0 db getlog").split(" ");
    List<String> out = new ArrayList<>();
    for (int i = 1; i < w.length; i++) out.add(w[i].substring(0, w[i].indexOf(':')));
    return out;
  }

  static int get(long t, TableGet[] g, boolean flush) {
    return VelkTableTools.GetRPC(clnt, t, g, flush);
  }

  static void free(long t, TableGet[] g) {
    Check.eq("arena freed", 0, VelkTableTools.FreeArena(clnt, t, g[0].arenaAddr));
  }

  public static void main(String[] args) throws Exception {
    Tables.load();
    try (ClusterClient cc = ClusterClient.start(1, "--cldbs", "1")) {
      tc = cc.tc;
      clnt = cc.clnt;
      decodedRows();
      batching();
      rowsSentAgain();
      tabletMoves();
      refusals();
      flushFirst();
    }
    Check.finish();
  }

  // A row of two families (columns a with two versions, b, c; and d) comes back as it is stored:
  // bbuf holds the two streams, offsets point at the names and values, per-family counts {3, 1}.
  static void decodedRows() throws Exception {
    Object[] tf = table();
    long t = (Long) tf[0];
    String fid = (String) tf[1];
    byte[] f1 = new Cells().column("a").value(5, "v5", false).value(3, "v3", true)
        .column("b").value(7, "bee", true).column("c").value(1, "", true).bytes();
    byte[] f2 = new Cells().column("d").value(9, "dee", true).bytes();
    Check.ok("row stored", tc.ok("fs0 db cells " + fid + " multi 1 " + Cells.hex(f1)));
    Check.ok("row stored", tc.ok("fs0 db cells " + fid + " multi 2 " + Cells.hex(f2)));
    requests();

    TableGet[] g = gets("multi", "missing");
    VelkResult untouched = g[1].result;
    untouched.bufSize = -7;
    Check.eq("get", 0, get(t, g, false));
    Check.ok("arena address in the first get object", g[0].arenaAddr != 0);
    VelkResult r = g[0].result;
    byte[] both = new byte[f1.length + f2.length];
    System.arraycopy(f1, 0, both, 0, f1.length);
    System.arraycopy(f2, 0, both, f1.length, f2.length);
    Check.ok("bbuf is direct", r.bbuf.isDirect());
    Check.eq("bbuf holds the row's streams", both, Results.bytes(r));
    Check.eq("bufSize", both.length, r.bufSize);
    Check.eq("cfIds", new int[] {1, 2}, r.cfIds);
    Check.eq("cellsPerFamily", new int[] {3, 1}, r.cellsPerFamily);
    Check.eq("versions per column", new int[] {2, 1, 1, 1, 0}, r.versions);
    List<String> cols = new ArrayList<>();
    for (int c = 0; c < 4; c++) cols.add(Results.column(r, c));
    Check.eq("columns", Arrays.asList("a", "b", "c", "d"), cols);
    List<String> vals = new ArrayList<>();
    for (int v = 0; v < 5; v++) vals.add(Results.value(r, v));
    Check.eq("values", Arrays.asList("v5", "v3", "bee", "", "dee"), vals);
    Check.ok("timestamps", Arrays.equals(new long[] {5, 3, 7, 1, 9}, r.timestamps));
    Check.ok("a row not found keeps its result", untouched.bufSize == -7 && untouched.bbuf == null);
    Check.eq("one request", Arrays.asList("2:multi,missing"), requests());
    free(t, g);

    Check.eq("an empty get array", 0, get(t, new TableGet[0], false));
    Check.eq("nothing sent for it", 0, requests().size());
    Check.eq("FreeArena of no arena", 0, VelkTableTools.FreeArena(clnt, t, 0));
    Tables.close(clnt, t);
  }

  // 250 keys of one tablet go out as 100, 100 and 50 rows; keys alternating between two tablets
  // make one request each.
  static void batching() throws Exception {
    Object[] tf = table("row00200");
    long t = (Long) tf[0];
    String fid = (String) tf[1];
    Check.ok("rows filled", tc.ok("fs0 db fill " + fid + " 400"));
    requests();

    String[] keys = new String[250];
    for (int i = 0; i < 250; i++) keys[i] = Results.fillKey(i < 200 ? i : i + 100);
    // Keys 0..199 in the first tablet, 300..349 in the second.
    TableGet[] g = gets(keys);
    Check.eq("get of 250", 0, get(t, g, false));
    List<Integer> sizes = new ArrayList<>();
    for (String q : requests()) sizes.add(Integer.parseInt(q.substring(0, q.indexOf(':'))));
    Check.eq("requests of 100, 100 and 50 rows", Arrays.asList(100, 100, 50), sizes);
    boolean allFound = true;
    for (int i = 0; i < 250; i++) {
      int n = i < 200 ? i : i + 100;
      allFound &= Results.firstValue(g[i].result).equals(Results.filled(n));
    }
    Check.ok("every row's value", allFound);
    free(t, g);

    g = gets(Results.fillKey(1), Results.fillKey(300), Results.fillKey(2), Results.fillKey(301));
    Check.eq("alternating tablets", 0, get(t, g, false));
    Check.eq("one request per key",
        Arrays.asList("1:row00001", "1:row00300", "1:row00002", "1:row00301"), requests());
    Check.eq("last row", Results.filled(301), Results.firstValue(g[3].result));
    free(t, g);
    Tables.close(clnt, t);
  }

  // Rows without room in a reply (27) go again in one new request to the same tablet, a row
  // outside its tablet (34) after a fresh lookup; the rows answered are not sent again.
  static void rowsSentAgain() throws Exception {
    Object[] tf = table();
    long t = (Long) tf[0];
    String fid = (String) tf[1];
    Check.ok("rows filled", tc.ok("fs0 db fill " + fid + " 10"));
    requests();

    Check.ok("script", tc.ok("fs0 db getscript 0,0,27,27,0"));
    TableGet[] g = gets(Results.fillKey(0), Results.fillKey(1), Results.fillKey(2),
        Results.fillKey(3), Results.fillKey(4));
    Check.eq("get with rows too big for the reply", 0, get(t, g, false));
    Check.eq("rows 2 and 3 sent again together",
        Arrays.asList("5:row00000,row00001,row00002,row00003,row00004", "2:row00002,row00003"),
        requests());
    boolean all = true;
    for (int i = 0; i < 5; i++) all &= Results.firstValue(g[i].result).equals(Results.filled(i));
    Check.ok("all five results filled", all);
    free(t, g);

    Check.ok("script", tc.ok("fs0 db getscript 0,34"));
    int lookups = calls(21);
    g = gets(Results.fillKey(5), Results.fillKey(6));
    Check.eq("get with a row outside its tablet", 0, get(t, g, false));
    Check.eq("the row sent again", Arrays.asList("2:row00005,row00006", "1:row00006"), requests());
    Check.ok("after a fresh tablet lookup", calls(21) > lookups);
    Check.eq("its result", Results.filled(6), Results.firstValue(g[1].result));
    free(t, g);

    Check.ok("script", tc.ok("fs0 db getscript 27,27"));
    g = gets(Results.fillKey(7), Results.fillKey(8));
    Check.eq("every row too big", -27, get(t, g, false));
    Check.eq("the failed call's arena is gone", 0L, g[0].arenaAddr);
    Check.eq("FreeArena after the failure does nothing", 0, VelkTableTools.FreeArena(clnt, t, 0));
    requests();
    Tables.close(clnt, t);
  }

  static int calls(int proc) throws Exception {
    for (String w : tc.control("fs0 db counters").split(" ")) {
      if (w.startsWith(proc + "=")) return Integer.parseInt(w.substring(w.indexOf('=') + 1));
    }
    return 0;
  }

  // A stale tablet (116) whose lookup names another tablet is asked again there; when the lookup
  // names the same tablet, the call ends with 116.
  static void tabletMoves() throws Exception {
    Object[] tf = table("m");
    long t = (Long) tf[0];
    String fid = (String) tf[1];
    Check.ok("row", tc.ok("fs0 db row " + fid + " a1 1 one"));
    TableGet[] g = gets("a1");
    Check.eq("first get caches the tablet", 0, get(t, g, false));
    free(t, g);
    Check.ok("tablets merged under a new fid", tc.ok("fs0 db merge " + fid + " a1"));
    requests();
    g = gets("a1");
    Check.eq("get after the tablet moved", 0, get(t, g, false));
    Check.eq("value", "one", Results.firstValue(g[0].result));
    List<String> sent = tablets();
    Check.ok("sent twice, to two tablets", sent.size() == 2 && !sent.get(0).equals(sent.get(1)));
    free(t, g);

    Check.ok("fault", tc.ok("fs0 db fault 3 status 116 times 1"));
    g = gets("a1");
    Check.eq("stale with the same tablet after the lookup", 116, get(t, g, false));
    Check.eq("arena gone", 0L, g[0].arenaAddr);
    requests();
    Tables.close(clnt, t);
  }

  // Refusals: handles, null elements and filters, undecodable rows, offsets past the data, a
  // failed background flush, and statuses the client does not know.
  static void refusals() throws Exception {
    Object[] tf = table();
    long t = (Long) tf[0];
    String fid = (String) tf[1];
    Check.ok("rows", tc.ok("fs0 db fill " + fid + " 3"));
    Check.ok("bad row", tc.ok("fs0 db cells " + fid + " bad 1 84ff"));
    requests();

    Check.eq("no table handle", -22, VelkTableTools.GetRPC(clnt, 0, gets("row00000"), false));
    Check.eq("FreeArena without a table handle", -22, VelkTableTools.FreeArena(clnt, 0, 0));
    Check.eq("null get array", -22, VelkTableTools.GetRPC(clnt, t, null, false));

    TableGet[] g = new TableGet[] {gets("row00000")[0], null};
    Check.eq("null get object", -22, get(t, g, false));
    Check.eq("arena gone", 0L, g[0].arenaAddr);
    g = gets("row00000", "row00001");
    g[1].filter = new byte[] {(byte) 0xff, (byte) 0xff, (byte) 0xff};
    Check.eq("unparsable filter", -22, get(t, g, false));
    g = gets("row00000");
    g[0].key = null;
    Check.eq("null key", -22, get(t, g, false));
    Check.eq("nothing sent for the refused calls", 0, requests().size());

    g = gets("row00000");
    g[0].filter = new byte[0];
    Check.eq("an empty filter is no filter", 0, get(t, g, false));
    free(t, g);

    Check.eq("undecodable row", -22, get(t, gets("row00000", "bad"), false));
    Check.ok("script", tc.ok("fs0 db getscript 0,-1"));
    g = gets("row00000", "row00001");
    Check.eq("a row whose offset lies past the data", -22, get(t, g, false));
    Check.eq("arena gone", 0L, g[0].arenaAddr);
    Check.ok("script", tc.ok("fs0 db getscript 0,5"));
    Check.eq("an unknown row status", -5, get(t, gets("row00000", "row00001"), false));
    Check.ok("script", tc.ok("fs0 db getscript 22,0"));
    g = gets("row00000", "row00001");
    Check.eq("an invalid row is skipped", 0, get(t, g, false));
    Check.ok("its result untouched", g[0].result.bbuf == null && g[1].result.bbuf != null);
    free(t, g);

    Tables.failBackgroundFlush(t, 13);
    Check.eq("background flush failed", 5, get(t, gets("row00000"), false));
    g = gets("row00000");
    Check.eq("the error is reported once", 0, get(t, g, false));
    free(t, g);
    requests();
    Tables.close(clnt, t);
  }

  // With shouldFlush a put still buffered for the key is sent first, and the get sees it.
  static void flushFirst() throws Exception {
    Object[] tf = table();
    long t = (Long) tf[0];
    Check.eq("put buffered", 0, Tables.bufferPut(clnt, t, Results.b("p1"), Results.b("pv")));
    TableGet[] g = gets("p1");
    Check.eq("get without flush", 0, get(t, g, false));
    Check.ok("the buffered put is not seen", g[0].result.bbuf == null);
    free(t, g);
    g = gets("p1");
    Check.eq("get with flush", 0, get(t, g, true));
    Check.eq("the buffered put is seen", "pv", Results.firstValue(g[0].result));
    free(t, g);
    requests();
    Tables.close(clnt, t);
  }
}
