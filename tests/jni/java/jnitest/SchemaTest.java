package jnitest;

import com.velk.fs.jni.VelkTableTools;
import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;

/**
 * The schema natives on a table of the test cluster: the serialized schema only when the host's
 * version is older (decoded with protoc, independently of the library), and family names and ids
 * with one schema refresh on a miss, counted at the table server.
 */
public final class SchemaTest {
  /** The error value: the natives write only its error. */
  public static final class ErrorValue {
    public int error;
    public long fileptr = -1;
    public String fid;
    public String trailpath;

    ErrorValue(int error) {
      this.error = error;
    }
  }

  /** protoc's text form of a serialized ColumnFamilyScanResponse. */
  static String decode(byte[] bytes) throws Exception {
    Process p = new ProcessBuilder(System.getenv("VELK_PROTOC"),
        "--decode=velk.fs.ColumnFamilyScanResponse", "-I", System.getenv("VELK_SOURCE_DIR"),
        "proto/dbserver.proto")
        .redirectError(ProcessBuilder.Redirect.INHERIT)
        .start();
    try (OutputStream in = p.getOutputStream()) {
      in.write(bytes);
    }
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    try (InputStream o = p.getInputStream()) {
      o.transferTo(out);
    }
    Check.eq("protoc decodes the schema", 0, p.waitFor());
    return out.toString(StandardCharsets.UTF_8);
  }

  /** Column-family scans (procedure 33) the table server has answered. */
  static int scans(TestCluster tc) throws Exception {
    for (String w : tc.control("fs0 db counters").split(" ")) {
      if (w.startsWith("33=")) return Integer.parseInt(w.substring(3));
    }
    return 0;
  }

  public static void main(String[] args) throws Exception {
    Tables.load();
    try (ClusterClient cc = ClusterClient.start(1, "--cldbs", "1")) {
      TestCluster tc = cc.tc;
      long clnt = cc.clnt;
      Check.ok("table made", Tables.create(clnt, "schema1", false) != null);
      long t = Tables.open(clnt, "/schema1");
      Check.ok("table opened", t != 0);

      // The whole schema, for a host that has none yet.
      long v1 = Tables.schemaVersion(t);
      byte[] s1 = VelkTableTools.GetSchema(clnt, t, 0);
      Check.ok("schema for version 0", s1 != null);
      String text = decode(s1);
      Check.ok("schema version " + v1 + " in " + text, text.contains("version: " + v1 + "\n"));
      Check.ok("default family in " + text,
          text.contains("id: 1\n") && text.contains("name: \"default\""));
      Check.eq("older version gets the same bytes", s1, VelkTableTools.GetSchema(clnt, t, v1 - 1));
      Check.eq("current version gets null", null, VelkTableTools.GetSchema(clnt, t, v1));
      Check.eq("newer version gets null", null, VelkTableTools.GetSchema(clnt, t, v1 + 1));
      Check.eq("zero table handle", null, VelkTableTools.GetSchema(clnt, 0, 0));

      // Lookups answered from the cache leave the error value alone.
      ErrorValue ev = new ErrorValue(77);
      int before = scans(tc);
      Check.eq("name of family 1", "default", VelkTableTools.GetColumnFamilyName(clnt, t, 1, ev));
      Check.eq("id of default", 1, VelkTableTools.GetColumnFamilyId(clnt, t, "default", ev));
      Check.eq("error value untouched", 77, ev.error);
      Check.eq("cache hits ask the server nothing", before, scans(tc));

      // Misses refresh once, then answer 2.
      Object[][] misses = {
        // what, name (for an id lookup) or null, id (for a name lookup)
        {"unknown name", "nosuch", 0},
        {"unknown id", null, 9},
      };
      for (Object[] c : misses) {
        ev = new ErrorValue(0);
        before = scans(tc);
        if (c[1] != null) {
          Check.eq(c[0] + ": id", 0, VelkTableTools.GetColumnFamilyId(clnt, t, (String) c[1], ev));
        } else {
          Check.eq(c[0] + ": name", null,
              VelkTableTools.GetColumnFamilyName(clnt, t, (Integer) c[2], ev));
        }
        Check.eq(c[0] + ": error", 2, ev.error);
        Check.eq(c[0] + ": one refresh", before + 1, scans(tc));
      }
      ev = new ErrorValue(0);
      Check.eq("null name", 0, VelkTableTools.GetColumnFamilyId(clnt, t, null, ev));
      Check.eq("null name: error", 2, ev.error);

      // A family added behind the cache's back is found by the refresh of the miss, and
      // the schema bytes follow the new version.
      Check.eq("family added", 0, Tables.addFamily(clnt, t, "fam2"));
      Check.eq("stale cache keeps its version", v1, Tables.schemaVersion(t));
      ev = new ErrorValue(55);
      Check.eq("id of the new family", 2, VelkTableTools.GetColumnFamilyId(clnt, t, "fam2", ev));
      Check.eq("found after the refresh: error untouched", 55, ev.error);
      long v2 = Tables.schemaVersion(t);
      Check.ok("version went up", v2 > v1);
      byte[] s2 = VelkTableTools.GetSchema(clnt, t, v1);
      Check.ok("host at the old version gets the new schema", s2 != null);
      text = decode(s2);
      Check.ok("new schema in " + text,
          text.contains("version: " + v2 + "\n") && text.contains("name: \"fam2\""));
      Check.eq("new version current", null, VelkTableTools.GetSchema(clnt, t, v2));
      Check.eq("name of family 2", "fam2", VelkTableTools.GetColumnFamilyName(clnt, t, 2, ev));

      // Nothing cached: no bytes until a lookup loads the schema again.
      Tables.resetSchema(t);
      Check.eq("schema not loaded", null, VelkTableTools.GetSchema(clnt, t, 0));
      Check.eq("a lookup loads it", 1, VelkTableTools.GetColumnFamilyId(clnt, t, "default", ev));
      Check.eq("loaded again", s2, VelkTableTools.GetSchema(clnt, t, 0));

      // Handles the lookups refuse.
      Object[][] bad = {
        // what, client, table
        {"zero table", clnt, 0L},
        {"zero client", 0L, t},
      };
      for (Object[] c : bad) {
        long cl = (Long) c[1];
        long tb = (Long) c[2];
        ev = new ErrorValue(0);
        Check.eq(c[0] + ": name", null, VelkTableTools.GetColumnFamilyName(cl, tb, 1, ev));
        Check.eq(c[0] + ": name error", -22, ev.error);
        ev = new ErrorValue(0);
        Check.eq(c[0] + ": id", 0, VelkTableTools.GetColumnFamilyId(cl, tb, "default", ev));
        Check.eq(c[0] + ": id error", -22, ev.error);
      }
      // A null error value is left out.
      Check.eq("null error value", 0, VelkTableTools.GetColumnFamilyId(clnt, 0, "x", null));

      Check.eq("table closed", 0, Tables.close(clnt, t));
    }
    Check.finish();
  }
}
