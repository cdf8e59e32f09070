package jnitest;

import com.velk.fs.jni.VelkClient;
import com.velk.fs.jni.VelkIncrement;
import com.velk.fs.jni.VelkKeyValue;
import com.velk.fs.jni.VelkPut;
import com.velk.fs.jni.VelkRowConstraint;
import com.velk.fs.jni.VelkTableTools;
import java.nio.charset.StandardCharsets;

/**
 * Check-and-put, increment and append of one row through the VelkTableTools natives against the
 * test cluster's table server, which checks the check-and-put checksum with its own code; the
 * requests are also read back with protoc and their checksum recomputed here. Arguments: the
 * source tree and protoc.
 */
public final class CheckAndPutTest {
  static TestCluster tc;
  static Protoc pc;
  static VelkClient vc = new VelkClient();
  static long clnt;
  static long table;
  static String tableFid;

  static byte[] b(String s) {
    return s.getBytes(StandardCharsets.UTF_8);
  }

  static String db(String cmd) throws Exception {
    return tc.control("fs0 db " + cmd);
  }

  static long calls(int proc) throws Exception {
    for (String w : db("counters").split("\\s+")) {
      if (w.startsWith(proc + "=")) return Long.parseLong(w.substring(w.indexOf('=') + 1));
    }
    return 0;
  }

  static byte[] lastRequest(int proc) throws Exception {
    String line = db("last " + proc);
    int at = line.indexOf("req=");
    return Protoc.unhex(line.substring(at + 4, line.indexOf(' ', at)));
  }

  /** A cell in serialized form: the column name, then the value. */
  static VelkKeyValue cell(String column, String value, long version) {
    VelkKeyValue kv = new VelkKeyValue();
    byte[] c = b(column);
    byte[] v = b(value);
    kv.serializedKeyValue = new byte[c.length + v.length];
    System.arraycopy(c, 0, kv.serializedKeyValue, 0, c.length);
    System.arraycopy(v, 0, kv.serializedKeyValue, c.length, v.length);
    kv.columnOff = 0;
    kv.columnLen = c.length;
    kv.valueOff = c.length;
    kv.valueLen = v.length;
    kv.firstCell = true;
    kv.lastCell = true;
    kv.timestamp = version;
    return kv;
  }

  /** A put of type 0 of one family with the cells. */
  static VelkPut put(String key, int family, VelkKeyValue... cells) {
    VelkPut p = new VelkPut();
    p.key = b(key);
    p.families = new int[] {family};
    p.cellsPerFamily = new int[] {cells.length};
    p.numFamilies = 1;
    p.numCells = cells.length;
    p.keyvals = cells;
    long bytes = p.key.length;
    for (VelkKeyValue kv : cells) bytes += kv.columnLen + kv.valueLen;
    p.rowTotalBytes = bytes;
    p.type = 0;
    return p;
  }

  static int cap(String key, String column, String value, VelkPut p) {
    return VelkTableTools.CheckAndPutOrDeleteRPC(clnt, table, b(key), true, 1,
        column == null ? null : b(column), value == null ? null : b(value), p, true);
  }

  /** The XOR-32 checksum of bytes, byte i in lane i mod 4, computed here. */
  static long xor32(byte[]... parts) {
    long crc = 0;
    int i = 0;
    for (byte[] p : parts) {
      for (byte x : p) crc ^= (long) (x & 0xff) << (8 * (i++ % 4));
    }
    return crc;
  }

  static void checkAndPut() throws Exception {
    // Keys of every length mod 4: the payload's lanes continue the key's.
    String[] keys = {"rowa", "row01", "row012", "row0123"};
    for (String k : keys) {
      VelkPut p = put(k, 1, cell("c1", "hello", 5));
      Check.eq("check-and-put of " + k + " on an absent column", 0, cap(k, "q", null, p));
      Check.eq("check-and-put of " + k + " executed", 1, p.status);
      Wire req = new Wire(lastRequest(5));
      Check.eq("checksum of key " + k + " and payload", xor32(req.bytes(3), req.bytes(11)),
          req.num(9));
    }
    // The stored stream: column c1, one last binary value of version 5.
    Check.ok("stored row: " + db("rows " + tableFid),
        db("rows " + tableFid).contains("row01=1:840200633190050000000000000005" + "68656c6c6f;"));

    db("cell " + tableFid + " row02 1 q v1");
    VelkPut p = put("row02", 1, cell("c1", "x", 1));
    p.status = 7;
    Check.eq("check fails", 0, cap("row02", "q", "zz", p));
    Check.eq("check fails: status untouched", 7, p.status);
    Check.eq("check holds", 0, cap("row02", "q", "v1", p));
    Check.eq("check holds: executed", 1, p.status);

    p = put("row03", 1, cell("c1", "y", 1));
    Check.eq("no column named", 0, VelkTableTools.CheckAndPutOrDeleteRPC(clnt, table, b("row03"),
        false, 0, null, null, p, false));
    String text = pc.decode("CheckAndPutRequest", lastRequest(5));
    Check.ok("no qualifier, value or family sent: " + text, !text.contains("qualifier")
        && !text.contains("value:") && !text.contains("family:") && text.contains("putData"));
    Check.eq("no column named: executed on an absent row", 1, p.status);

    // A whole-row delete: the key's checksum and no payload.
    db("cell " + tableFid + " row03 1 q d");
    VelkPut del = new VelkPut();
    del.key = b("row03");
    del.type = 17;  // whole-row delete
    Check.eq("whole-row delete", 0, cap("row03", "q", "d", del));
    Check.eq("whole-row delete executed", 1, del.status);
    Wire req = new Wire(lastRequest(5));
    Check.eq("whole-row delete: putIsDelete", 1L, req.num(8));
    Check.eq("whole-row delete: the key's checksum", xor32(b("row03")), req.num(9));
    Check.ok("whole-row delete: no payload", req.bytes(11) == null && req.all(10).isEmpty());
    Check.ok("whole-row delete: row gone", !db("rows " + tableFid).contains("row03="));

    // Refused before any request.
    db("reset");
    VelkPut missing = put("row04", 1, cell("c1", "z", 1));
    missing.keyvals = new VelkKeyValue[] {null};
    VelkPut noCells = put("row04", 1, cell("c1", "z", 1));
    noCells.keyvals = null;
    Object[][] bad = {
        {"bad table handle", 0L, b("row04"), put("row04", 1, cell("c", "v", 1))},
        {"null put", table, b("row04"), null},
        {"null key", table, null, put("row04", 1, cell("c", "v", 1))},
        {"missing cell", table, b("row04"), missing},
        {"no cell array", table, b("row04"), noCells},
    };
    for (Object[] c : bad) {
      Check.eq("check-and-put: " + c[0], -22, VelkTableTools.CheckAndPutOrDeleteRPC(clnt,
          (Long) c[1], (byte[]) c[2], true, 1, b("q"), null, (VelkPut) c[3], false));
    }
    Check.eq("refused check-and-puts sent nothing", 0L, calls(5));
  }

  static VelkIncrement increment(String key, long... deltas) {
    VelkIncrement inc = new VelkIncrement();
    inc.key = b(key);
    VelkRowConstraint rc = new VelkRowConstraint();
    rc.numFamilies = 1;
    rc.families = new int[] {1};
    rc.columnsPerFamily = new int[] {deltas.length};
    rc.numColumns = deltas.length;
    rc.columns = new byte[deltas.length][];
    for (int i = 0; i < deltas.length; i++) rc.columns[i] = b("n" + (i + 1));
    rc.maxVersions = 3;
    inc.rowConstraint = rc;
    inc.deltas = deltas;
    return inc;
  }

  static void increments() throws Exception {
    VelkIncrement inc = increment("ctr", 5, 7);
    Check.eq("increment", 0, VelkTableTools.IncrementRPC(clnt, table, inc, true));
    Check.eq("new values", "[5, 7]", java.util.Arrays.toString(inc.newValues));
    inc = increment("ctr", 1, 1);
    Check.eq("increment again", 0, VelkTableTools.IncrementRPC(clnt, table, inc, false));
    Check.eq("new values again", "[6, 8]", java.util.Arrays.toString(inc.newValues));
    Check.ok("64-bit timestamp " + inc.timestamp, inc.timestamp > 0xffffffffL);
    String text = pc.decode("IncrementRequest", lastRequest(4));
    Check.ok("constraint without maxVersions: " + text,
        !text.contains("maxVersions") && text.contains("qualifiers: \"n2\""));

    // A reply that says the schema is old: the schema is fetched again after the call.
    db("oldschema on");
    long scans = calls(33);
    Check.eq("increment with an old schema", 0,
        VelkTableTools.IncrementRPC(clnt, table, increment("ctr2", 1), false));
    Check.eq("schema fetched again", scans + 1, calls(33));
    db("oldschema off");

    db("cellstatus n2 22");
    inc = increment("ctr", 1, 1);
    Check.eq("second column fails", 22, VelkTableTools.IncrementRPC(clnt, table, inc, false));
    Check.ok("both new values written", inc.newValues != null && inc.newValues.length == 2
        && inc.newValues[0] == 7 && inc.newValues[1] == 8);
    // A status no error takes reaches Java as EIO, as a reply's own status does.
    for (String st : new String[] {"-5", "4096", "-2147483648"}) {
      db("cellstatus n2 " + st);
      Check.eq("cell status " + st, 5,
          VelkTableTools.IncrementRPC(clnt, table, increment("ctr", 1, 1), false));
    }
    db("cellstatus n2 0");

    db("reset");
    VelkIncrement noDeltas = increment("ctr", 1);
    noDeltas.deltas = new long[0];
    VelkIncrement tooMany = increment("ctr", 1);
    tooMany.deltas = new long[] {1, 2};
    VelkIncrement noKey = increment("ctr", 1);
    noKey.key = null;
    Object[][] bad = {{"null increment", null}, {"no amounts", noDeltas},
        {"more amounts than columns", tooMany}, {"no key", noKey}};
    for (Object[] c : bad) {
      Check.eq("increment: " + c[0], -22,
          VelkTableTools.IncrementRPC(clnt, table, (VelkIncrement) c[1], false));
    }
    Check.eq("increment on a bad handle", -22,
        VelkTableTools.IncrementRPC(clnt, 0, increment("ctr", 1), false));
    Check.eq("refused increments sent nothing", 0L, calls(4));
  }

  static VelkPut appendPut(String key, VelkKeyValue... cells) {
    return put(key, 1, cells);
  }

  static void appends() throws Exception {
    db("cell " + tableFid + " app 1 a1 x");
    VelkPut p = appendPut("app", cell("a1", "ab", 0), cell("a2", "cd", 0));
    Check.eq("append with results", 0, VelkTableTools.AppendRPC(clnt, table, p, true, true));
    Check.eq("new value of a1", "xab", new String(p.keyvals[0].value, StandardCharsets.UTF_8));
    Check.eq("new value of a2", "cd", new String(p.keyvals[1].value, StandardCharsets.UTF_8));
    Check.ok("row timestamp from the reply", p.rowTimeStamp > 0xffffffffL);
    Check.eq("stored", "OK xab", db("cellvalue " + tableFid + " app 1 a1"));

    p = appendPut("app", cell("a1", "ab", 0));
    Check.eq("append without results", 0, VelkTableTools.AppendRPC(clnt, table, p, false, false));
    Check.ok("no field touched", p.keyvals[0].value == null && p.rowTimeStamp == 0);
    Check.eq("appended", "OK xabab", db("cellvalue " + tableFid + " app 1 a1"));

    db("appendshort on");
    p = appendPut("app", cell("a1", "ab", 0));
    Check.eq("reply without the new values", -22,
        VelkTableTools.AppendRPC(clnt, table, p, true, false));
    db("appendshort off");

    db("reset");
    VelkPut missing = appendPut("app", cell("a1", "ab", 0));
    missing.keyvals = new VelkKeyValue[] {null};
    Check.eq("append of a missing cell", 22,
        VelkTableTools.AppendRPC(clnt, table, missing, true, false));
    VelkPut typed = appendPut("app", cell("a1", "ab", 0));
    typed.type = 20;  // cell delete
    Check.eq("append of a delete", -22, VelkTableTools.AppendRPC(clnt, table, typed, true, false));
    Check.eq("append of null", -22, VelkTableTools.AppendRPC(clnt, table, null, true, false));
    Check.eq("refused appends sent nothing", 0L, calls(6));
  }

  /** A moved or renewed tablet is looked up again and the request resent. */
  static void resends() throws Exception {
    // The cached tablet covers everything; after the split "m" on it is elsewhere.
    Check.ok("split", db("split " + tableFid + " m").startsWith("OK"));
    db("reset");
    VelkIncrement inc = increment("zz", 3);
    Check.eq("increment after a split", 0, VelkTableTools.IncrementRPC(clnt, table, inc, false));
    Check.eq("sent twice (34, then the new tablet)", 2L, calls(4));
    Check.eq("its value", 3L, inc.newValues[0]);

    // Merged: both tablets get a new fid (116 for the cached one).
    Check.ok("merge", db("merge " + tableFid + " a").startsWith("OK"));
    db("reset");
    VelkPut p = put("zz", 1, cell("c1", "v", 1));
    Check.eq("check-and-put after a merge", 0, cap("zz", "q", null, p));
    Check.eq("sent twice (116, then the new tablet)", 2L, calls(5));

    // 116 from the same tablet again: final.
    db("reset");
    db("fault 6 status 116 times 1");
    Check.eq("116 with the same tablet", 116,
        VelkTableTools.AppendRPC(clnt, table, appendPut("app", cell("a1", "q", 0)), false, false));
    Check.eq("sent once", 1L, calls(6));
    db("fault 4 status 95 times 1");
    Check.eq("bulk-loaded table", 95,
        VelkTableTools.IncrementRPC(clnt, table, increment("ctr", 1), false));
    db("fault 5 status 13 times 1");
    Check.eq("refused check-and-put", 13, cap("zz", "q", null, put("zz", 1, cell("c", "v", 1))));
    db("clear");
  }

  public static void main(String[] args) throws Exception {
    Check.load();
    pc = new Protoc(args[0], args[1]);
    try (ClusterClient cc = ClusterClient.start(2, "--cldbs", "1")) {
      tc = cc.tc;
      clnt = cc.clnt;
      TableAdminTest.Err e = new TableAdminTest.Err();
      vc.createtable(clnt, "/cap", null, new byte[0], new byte[0], 0644, null, false, e, null);
      Check.eq("table", 0, e.error);
      table = vc.opentable(clnt, "/cap", e, null);
      Check.ok("opened", table != 0);
      vc.gettablets(clnt, "/cap", new byte[0], e, null);
      String line = db("last 21");
      int at = line.indexOf("req=");
      Wire fid = new Wire(Protoc.unhex(line.substring(at + 4, line.indexOf(' ', at)))).msg(1);
      tableFid = fid.num(1) + "." + fid.num(2) + "." + fid.num(3);
      checkAndPut();
      increments();
      appends();
      resends();
    }
    Check.finish();
  }
}
