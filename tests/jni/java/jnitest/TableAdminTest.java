package jnitest;

import com.velk.fs.jni.VelkClient;
import com.velk.fs.jni.VelkUserInfo;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/**
 * Table administration through the VelkClient natives against the test cluster's table server:
 * creation (plain and pre-split), tablets, column families, attributes with the schema refresh
 * of every tablet, tablet split, pack, merge and statistics, and the master of a container. The
 * messages the natives hand over are written and read with protoc. Arguments: the source tree
 * and protoc.
 */
public final class TableAdminTest {
  /** The error-value object: the natives write `error` (and `trailpath` for 136). */
  public static final class Err {
    public int error;
    public long fileptr;
    public String fid;
    public String trailpath;
  }

  static TestCluster tc;
  static Protoc pc;
  static VelkClient vc = new VelkClient();
  static long clnt;

  static byte[] b(String s) {
    return s.getBytes(StandardCharsets.UTF_8);
  }

  static String db(String cmd) throws Exception {
    return tc.control("fs0 db " + cmd);
  }

  /** Calls of a table-server procedure since the last "db reset". */
  static long calls(int proc) throws Exception {
    for (String w : db("counters").split("\\s+")) {
      if (w.startsWith(proc + "=")) return Long.parseLong(w.substring(w.indexOf('=') + 1));
    }
    return 0;
  }

  /** The last request of a table-server procedure, decoded by protoc. */
  static String lastRequest(int proc, String type) throws Exception {
    String line = db("last " + proc);
    int at = line.indexOf("req=");
    String hex = line.substring(at + 4, line.indexOf(' ', at));
    return pc.decode(type, Protoc.unhex(hex));
  }

  /** The table fid "cid.cinum.uniq" of the last tablet lookup. */
  static String lastLookupTable() throws Exception {
    String line = db("last 21");
    int at = line.indexOf("req=");
    Wire fid = new Wire(Protoc.unhex(line.substring(at + 4, line.indexOf(' ', at)))).msg(1);
    return fid.num(1) + "." + fid.num(2) + "." + fid.num(3);
  }

  static String create(String path, byte[][] keys, boolean serverInfo, Err e) {
    return vc.createtable(clnt, path, null, new byte[0], new byte[0], 0644, keys, serverInfo, e,
        null);
  }

  /** The tablets of a table as "start:end" from the lookup reply; null on failure. */
  static List<String> ranges(String path, String startKey) throws Exception {
    Err e = new Err();
    byte[] r = vc.gettablets(clnt, path, b(startKey), e, null);
    if (r == null) return null;
    List<String> out = new ArrayList<>();
    Wire resp = new Wire(r);
    for (Object d : resp.all(2)) {
      Wire desc = new Wire((byte[]) d);
      String s = desc.bytes(2) == null ? "" : new String(desc.bytes(2), StandardCharsets.UTF_8);
      String t = desc.bytes(3) == null ? "" : new String(desc.bytes(3), StandardCharsets.UTF_8);
      out.add(s + ":" + t);
    }
    return out;
  }

  /** The fid text of the first tablet from startKey on. */
  static String tabletFid(String path, String startKey) throws Exception {
    byte[] r = vc.gettablets(clnt, path, b(startKey), new Err(), null);
    Wire fid = new Wire(new Wire(r).bytes(2)).msg(1);
    return fid.num(1) + "." + fid.num(2) + "." + fid.num(3);
  }

  static void creation() throws Exception {
    String port = String.valueOf(tc.fsPorts().get(0));
    Err e = new Err();
    db("reset");
    Check.eq("plain creation gives its master's server text", "fs0:" + port,
        create("/t1", null, true, e));
    Check.eq("plain creation: no error", 0, e.error);
    Check.eq("plain creation: one create request", 1L, calls(20));
    Check.ok("plain creation links the table itself",
        !lastRequest(20, "TableCreateRequest").contains("skipDirConnect: true"));
    Check.eq("plain creation crafts no tablet", "OK", db("crafts"));
    Check.eq("plain creation: one tablet", List.of(":"), ranges("/t1", ""));

    Check.eq("without needServerInfo: null", null, create("/t1b", null, false, e));
    Check.eq("without needServerInfo: no error", 0, e.error);

    Check.eq("empty split-key array: null text", null, create("/t2", new byte[0][], false, e));
    Check.eq("empty split-key array: no error", 0, e.error);
    Check.ok("empty split-key array takes the pre-split road",
        lastRequest(20, "TableCreateRequest").contains("skipDirConnect: true"));
    Check.eq("empty split-key array crafts no tablet", "OK", db("crafts"));
    Check.eq("empty split-key array: one tablet", List.of(":"), ranges("/t2", ""));

    create("/t3", new byte[][] {b("g"), b("p")}, false, e);
    Check.eq("pre-split at g, p", 0, e.error);
    Check.eq("pre-split at g, p: three tablets", List.of(":g", "g:p", "p:"), ranges("/t3", ""));
    Check.eq("tablets from key h on", List.of("g:p", "p:"), ranges("/t3", "h"));
    String decoded = pc.decode("TabletLookupResponse",
        vc.gettablets(clnt, "/t3", new byte[0], new Err(), null));
    Check.ok("tablet lookup reply read by protoc", decoded.contains("status: 0")
        && decoded.contains("startKey: \"g\"") && decoded.contains("endKey: \"p\""));

    // Attributes and access-control expressions go to the server as given.
    byte[] attr = pc.encode("TableAttr", "autoSplit: true regionSizeMB: 512");
    byte[] aces = pc.encode("TableAces", "aces { accessType: 1 booleanExpression: \"u:1\" }");
    vc.createtable(clnt, "/t6", "root", attr, aces, 0640, null, false, e, null);
    Check.eq("creation with attributes", 0, e.error);
    String req = lastRequest(20, "TableCreateRequest");
    Check.ok("attributes in the create request: " + req,
        req.contains("regionSizeMB: 512") && req.contains("booleanExpression: \"u:1\""));

    // Refused: nothing is made.
    db("reset");
    Object[][] bad = {
        {"/t4", new byte[][] {b("b"), b("a")}, 22},  // split keys out of order
        {"/t4", new byte[][] {b("a"), null}, 22},  // a missing split key
        {"/v1/", null, 22},  // ends in '/': no name
        {"t4", null, 22},  // no '/'
        {"/t1/t4", null, 22},  // the parent is a table
        {"/nodir/t4", null, 2},  // no such parent
        {null, null, 22},
    };
    for (Object[] c : bad) {
      Err be = new Err();
      String what = "createtable " + c[0];
      Check.eq(what + ": null", null, create((String) c[0], (byte[][]) c[1], true, be));
      Check.eq(what + ": error", c[2], be.error);
    }
    Err be = new Err();
    vc.createtable(clnt, "/t4", null, null, new byte[0], 0644, null, false, be, null);
    Check.eq("createtable with a null attribute array", 22, be.error);
    vc.createtable(clnt, "/t4", null, new byte[0], b("\u00ff\u00ff"), 0644, null, false, be, null);
    Check.eq("createtable with aces that do not parse", 22, be.error);
    be = new Err();
    vc.createtable(clnt, "/t4", "no-such-user-velk", new byte[0], new byte[0], 0644, null, false,
        be, null);
    Check.eq("createtable for a user the user database does not know", 22, be.error);
    be = new Err();
    vc.createtable(0, "/t4", null, new byte[0], new byte[0], 0644, null, false, be, null);
    Check.eq("createtable without a client", 22, be.error);
    Check.eq("refused creations sent no create request", 0L, calls(20));
  }

  static void opening() throws Exception {
    Err e = new Err();
    long h = vc.opentable(clnt, "/t1", e, null);
    Check.ok("opentable gives a handle", h != 0);
    Check.eq("opentable: no error", 0, e.error);
    Check.ok("opentable as a caller who is not impersonated",
        vc.opentable(clnt, "/t1", e, new VelkUserInfo("nobody", false, 65534, null)) != 0);
    Object[][] cases = {{"/nosuch", 2}, {"/v1", 22}, {null, 22}};
    for (Object[] c : cases) {
      Err oe = new Err();
      Check.eq("opentable " + c[0], 0L, vc.opentable(clnt, (String) c[0], oe, null));
      Check.eq("opentable " + c[0] + ": error", c[1], oe.error);
    }
    Err ge = new Err();
    Check.eq("gettablets without a start key", null, vc.gettablets(clnt, "/t1", null, ge, null));
    Check.eq("gettablets without a start key: error", 22, ge.error);
    ge = new Err();
    Check.eq("gettablets of no table", null, vc.gettablets(clnt, "/nosuch", new byte[0], ge, null));
    Check.eq("gettablets of no table: error", 2, ge.error);
  }

  static void columnFamilies() throws Exception {
    Err e = new Err();
    byte[] cf = pc.encode("ColumnFamilyAttr", "schFamily { name: \"cf1\" maxVersions: 3 }");
    vc.createcolumnfamily(clnt, "/t1", "cf1", cf, e, null);
    Check.eq("create family", 0, e.error);
    String list = pc.decode("ColumnFamilyScanResponse",
        vc.listcolumnfamily(clnt, "/t1", true, e, null));
    Check.ok("listed with aces: " + list, list.contains("cfAttrList")
        && list.contains("name: \"cf1\"") && list.contains("maxVersions: 3"));
    String cached = pc.decode("ColumnFamilyScanResponse",
        vc.listcolumnfamily(clnt, "/t1", false, e, null));
    Check.ok("cached schema, refreshed: " + cached, cached.contains("name: \"cf1\""));
    Check.eq("listing: no error", 0, e.error);

    vc.modifycolumnfamily(clnt, "/t1", "cf1",
        pc.encode("ColumnFamilyAttr", "schFamily { name: \"cf1\" maxVersions: 7 }"), e, null);
    Check.eq("modify family", 0, e.error);
    Check.ok("modified", pc.decode("ColumnFamilyScanResponse",
        vc.listcolumnfamily(clnt, "/t1", false, e, null)).contains("maxVersions: 7"));

    Err ce = new Err();
    vc.createcolumnfamily(clnt, "/t1", "cf1", cf, ce, null);
    Check.eq("create an existing family", 17, ce.error);
    ce = new Err();
    vc.deletecolumnfamily(clnt, "/t1", "cf1", ce, null);
    Check.eq("delete family", 0, ce.error);
    Check.ok("deleted", !pc.decode("ColumnFamilyScanResponse",
        vc.listcolumnfamily(clnt, "/t1", false, e, null)).contains("cf1"));
    vc.deletecolumnfamily(clnt, "/t1", "cf1", ce, null);
    Check.eq("delete an unknown family", 2, ce.error);

    Object[][] bad = {
        {"/t1", null, cf},  // no family name
        {null, "cf2", cf},  // no path
        {"/t1", "cf2", null},  // no settings
        {"/t1", "cf2", b("\u00ff\u00ff\u00ff")},  // settings that do not parse
    };
    for (Object[] c : bad) {
      Err be = new Err();
      vc.createcolumnfamily(clnt, (String) c[0], (String) c[1], (byte[]) c[2], be, null);
      Check.eq("createcolumnfamily " + c[0] + " " + c[1], 22, be.error);
      be = new Err();
      vc.modifycolumnfamily(clnt, (String) c[0], (String) c[1], (byte[]) c[2], be, null);
      Check.eq("modifycolumnfamily " + c[0] + " " + c[1], 22, be.error);
    }
    Err de = new Err();
    vc.deletecolumnfamily(clnt, "/t1", null, de, null);
    Check.eq("deletecolumnfamily without a name", 22, de.error);

    // The server's failure of the family scan is reported.
    Err le = new Err();
    tc.control("fs0 db fault 33 status 13 skip 1 times 1");  // the open's own scan passes
    Check.eq("failed family scan: null", null, vc.listcolumnfamily(clnt, "/t1", true, le, null));
    Check.eq("failed family scan: error", 13, le.error);
    tc.control("fs0 db clear");
  }

  static void attributes() throws Exception {
    // 120 tablets: 119 split keys.
    byte[][] keys = new byte[119][];
    for (int i = 0; i < keys.length; i++) keys[i] = b(String.format("k%03d", i));
    Err e = new Err();
    create("/big", keys, false, e);
    Check.eq("120-tablet table", 0, e.error);
    db("reset");
    vc.modifytableattr(clnt, "/big", pc.encode("TableAttr", "maxSpills: 9"),
        pc.encode("TableAces", ""), e, null);
    Check.eq("modify attributes", 0, e.error);
    Check.eq("schema refresh of every tablet", 120L, calls(17));
    Check.eq("tablet lookups of at most 50", 3L, calls(21));
    Check.ok("the refreshes carry the new version",
        lastRequest(17, "SchemaRefreshRequest").contains("vn: 2"));
    String attr = pc.decode("GetTableSchemaResponse", vc.gettableattr(clnt, "/big", e, null));
    Check.ok("attributes read back: " + attr, attr.contains("maxSpills: 9"));
    Check.eq("gettableattr: no error", 0, e.error);

    // Refresh failures are not the call's failure.
    tc.control("fs0 db fault 17 status 5 times 3");
    Err fe = new Err();
    vc.modifytableattr(clnt, "/big", pc.encode("TableAttr", "maxSpills: 10"), new byte[0], fe,
        null);
    Check.eq("modify attributes with failing refreshes", 0, fe.error);
    tc.control("fs0 db clear");
    tc.control("fs0 db fault 23 status 13 times 1");
    vc.modifytableattr(clnt, "/big", new byte[0], new byte[0], fe, null);
    Check.eq("refused attribute change", 13, fe.error);

    Object[][] bad = {
        {null, new byte[0], new byte[0]},
        {"/big", null, new byte[0]},
        {"/big", b("\u00ff\u00ff"), new byte[0]},
        {"/big", new byte[0], null},
        {"/big", new byte[0], b("\u00ff\u00ff")},
    };
    for (Object[] c : bad) {
      Err be = new Err();
      vc.modifytableattr(clnt, (String) c[0], (byte[]) c[1], (byte[]) c[2], be, null);
      Check.eq("modifytableattr refused", 22, be.error);
    }
    Err ge = new Err();
    Check.eq("gettableattr of no table", null, vc.gettableattr(clnt, "/nosuch", ge, null));
    Check.eq("gettableattr of no table: error", 2, ge.error);
  }

  static void tablets() throws Exception {
    ranges("/t1", "");
    String table = lastLookupTable();
    Check.ok("fill", db("fill " + table + " 10").startsWith("OK"));
    String fid = tabletFid("/t1", "");

    Err e = new Err();
    String stat = pc.decode("TabletStatResponse", vc.tabletstat(clnt, fid, e));
    Check.ok("tablet statistics: " + stat, stat.contains("numRows: 10"));
    Check.eq("tablet statistics: no error", 0, e.error);

    vc.splittableregion(clnt, fid, false, e);
    Check.eq("split", 0, e.error);
    Check.eq("split in two", 2, ranges("/t1", "").size());
    vc.mergetableregion(clnt, tabletFid("/t1", ""), e);
    Check.eq("merge", 0, e.error);
    Check.eq("merged again", List.of(":"), ranges("/t1", ""));
    Err me = new Err();
    vc.mergetableregion(clnt, tabletFid("/t1", ""), me);
    Check.eq("merge of the last tablet", 22, me.error);

    String empty = tabletFid("/t2", "");
    Err se = new Err();
    vc.splittableregion(clnt, empty, true, se);
    Check.eq("too small to split, ignored", 0, se.error);
    vc.splittableregion(clnt, empty, false, se);
    Check.eq("too small to split", 22, se.error);

    Err pe = new Err();
    fid = tabletFid("/t1", "");
    vc.packtableregion(clnt, fid, 1, pe);
    Check.eq("pack", 0, pe.error);
    db("reset");
    vc.packtableregion(clnt, fid, 99, pe);
    Check.eq("pack with no compaction type", 22, pe.error);
    Check.eq("refused before any request", 0L, calls(103));

    String[] badFids = {"", "12.5", "x.y.z", null};
    for (String f : badFids) {
      Err be = new Err();
      vc.splittableregion(clnt, f, false, be);
      Check.eq("split of fid text " + f, 22, be.error);
      be = new Err();
      vc.packtableregion(clnt, f, 1, be);
      Check.eq("pack of fid text " + f, 22, be.error);
      be = new Err();
      vc.mergetableregion(clnt, f, be);
      Check.eq("merge of fid text " + f, 22, be.error);
      be = new Err();
      Check.eq("stat of fid text " + f, null, vc.tabletstat(clnt, f, be));
      Check.eq("stat of fid text " + f + ": error", 22, be.error);
    }
    Check.eq("no request for bad fid texts", 0L, calls(101) + calls(103) + calls(104) + calls(7));
  }

  static void servers() throws Exception {
    String table = lastLookupTable();
    int cid = Integer.parseInt(table.substring(0, table.indexOf('.')));
    Err e = new Err();
    Check.eq("master of the table's container", "fs0:" + tc.fsPorts().get(0),
        vc.getServerForCid(clnt, cid, e));
    Check.eq("master: no error", 0, e.error);
    Check.eq("unknown container", null, vc.getServerForCid(clnt, 999999, e));
    Check.eq("unknown container: the lookup's -1", -1, e.error);
  }

  public static void main(String[] args) throws Exception {
    Check.load();
    pc = new Protoc(args[0], args[1]);
    try (ClusterClient cc = ClusterClient.start(2, "--cldbs", "1", "--volume", "v1")) {
      tc = cc.tc;
      clnt = cc.clnt;
      creation();
      opening();
      columnFamilies();
      attributes();
      tablets();
      servers();
    }
    Check.finish();
  }
}
