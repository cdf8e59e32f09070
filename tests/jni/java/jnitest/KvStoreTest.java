package jnitest;

import com.velk.fs.jni.VelkClient;
import com.velk.kvstore.KvStoreClient;
import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/**
 * Key-value stores: KvStoreClient straight to the test cluster's file server (root container 2049
 * on 127.0.0.2), and lookupkv / scankvgivenfid through a CLDB client. Replies are read with the
 * test's own protocol-buffer reader.
 */
public final class KvStoreTest {
  static final int ROOT_CID = 2049;
  static final int VAR_KEY = 3;
  static final int UINT_KEY = 1;

  static byte[] varKey(String k) {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    Wire.putVarint(out, (1 << 3));
    Wire.putVarint(out, VAR_KEY);
    Wire.putBytes(out, 4, k.getBytes(StandardCharsets.UTF_8));
    return out.toByteArray();
  }

  static byte[] uintKey(int k) {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    Wire.putVarint(out, (1 << 3));
    Wire.putVarint(out, UINT_KEY);
    Wire.putVarint(out, (2 << 3));
    Wire.putVarint(out, k);
    return out.toByteArray();
  }

  static byte[] fidMsg(long cid, long cinum, long uniq) {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    Wire.putVarint(out, (1 << 3));
    Wire.putVarint(out, cid);
    Wire.putVarint(out, (2 << 3));
    Wire.putVarint(out, cinum);
    Wire.putVarint(out, (3 << 3));
    Wire.putVarint(out, uniq);
    return out.toByteArray();
  }

  /** "cid.cinum.uniq" of a serialised FidMsg. */
  static String fidText(byte[] fid) {
    Wire w = new Wire(fid);
    return w.num(1) + "." + w.num(2) + "." + w.num(3);
  }

  /** The var keys of repeated KvMsg entries (field `field` of w). */
  static List<String> keys(Wire w, int field) {
    List<String> out = new ArrayList<>();
    for (Object o : w.all(field)) {
      Wire kv = new Wire((byte[]) o);
      out.add(kv.msg(1).str(4) + "=" + kv.str(2));
    }
    return out;
  }

  static ProbeTest.ErrorValue err() {
    ProbeTest.ErrorValue e = new ProbeTest.ErrorValue();
    e.error = -7;  // untouched unless a native writes it
    return e;
  }

  public static void main(String[] args) throws Exception {
    Check.load();
    KvStoreClient kv = new KvStoreClient();
    // Before any init: the client makes the library's basic start itself. The default file
    // server (127.0.0.1:5660) is not asked anything by opening.
    long dflt = kv.OpenClient(null);
    Check.ok("default client opens", dflt != 0);
    kv.CloseClient(dflt);
    kv.CloseClient(0);

    try (TestCluster tc = TestCluster.start("--cldbs", "1")) {
      int port = tc.fsPorts().get(0);
      Check.eq("host name instead of an address", 0L,
          kv.OpenClientWithCid("velk.test", ROOT_CID, "localhost", port));
      Check.eq("no host", 0L, kv.OpenClientWithCid("velk.test", ROOT_CID, null, port));
      Check.eq("port out of range", 0L,
          kv.OpenClientWithCid("velk.test", ROOT_CID, "127.0.0.2", port + 65536));
      long h = kv.OpenClientWithCid("velk.test", ROOT_CID, "127.0.0.2", port);
      Check.ok("direct client", h != 0);

      directClient(tc, kv, h);
      viaCldbClient(tc, kv, h);
      kv.CloseClient(h);
    }
    Check.finish();
  }

  static void directClient(TestCluster tc, KvStoreClient kv, long h) throws Exception {
    // Missing directories are made with the store's mode.
    Check.eq("create /a/b/kv1", 0, kv.create(h, "/a/b/kv1", 0750, VAR_KEY));
    for (String p : new String[] {"/a", "/a/b"}) {
      byte[] f = kv.lookup(h, p);
      Check.ok("lookup " + p, f != null);
      if (f != null) {
        String st = tc.control("fs0 stat " + fidText(f));
        Check.ok(p + " is a directory of mode 750: " + st,
            st.contains("type=2 ") && st.contains("mode=750 "));
      }
    }
    byte[] kv1 = kv.lookup(h, "/a/b/kv1");
    Check.ok("lookup of the store", kv1 != null);
    String st = tc.control("fs0 stat " + fidText(kv1));
    Check.ok("the store: type 5, mode 750: " + st, st.contains("type=5 ") && st.contains("mode=750 "));
    Check.eq("key type of the store", VAR_KEY, kv.gettype(h, kv1));
    Check.eq("create in the root", 0, kv.create(h, "/kvroot", 0644, UINT_KEY));
    Check.eq("key type of a uint store", UINT_KEY, kv.gettype(h, kv.lookup(h, "/kvroot")));
    Check.eq("create again", 17, kv.create(h, "/a/b/kv1", 0750, VAR_KEY));

    // Bad input.
    Check.eq("create without a path", 22, kv.create(h, null, 0644, VAR_KEY));
    Check.eq("create without a directory part", 22, kv.create(h, "kv", 0644, VAR_KEY));
    Check.eq("create with a bad key type", 22, kv.create(h, "/a/kvbad", 0644, 9));
    Check.ok("lookup without a path", kv.lookup(h, null) == null);
    Check.ok("lookup of a missing path", kv.lookup(h, "/a/none") == null);
    Check.eq("gettype of a missing fid", 0, kv.gettype(h, fidMsg(ROOT_CID, 99999, 5)));
    Check.eq("gettype without a fid", 0, kv.gettype(h, null));
    Check.eq("gettype of bytes that are no fid", 0, kv.gettype(h, new byte[] {(byte) 0xff}));
    Check.eq("remove without a path", -1, kv.remove(h, null));
    Check.eq("remove without a directory part", 22, kv.remove(h, "kv1"));
    Check.eq("remove of a missing store", 2, kv.remove(h, "/a/b/none"));

    // Something else at the path is not removed.
    Check.ok("a regular file", tc.control("fs0 mknode /a/reg 1 0").startsWith("OK"));
    Check.eq("remove of a regular file", 22, kv.remove(h, "/a/reg"));
    Check.ok("the file is still there", kv.lookup(h, "/a/reg") != null);
    Check.eq("remove of a directory", 22, kv.remove(h, "/a/b"));

    Check.eq("remove", 0, kv.remove(h, "/a/b/kv1"));
    Check.ok("gone after remove", kv.lookup(h, "/a/b/kv1") == null);

    // The parent's cached fid went stale: one purge and a second walk.
    Check.eq("create /d/kv2", 0, kv.create(h, "/d/kv2", 0755, VAR_KEY));
    byte[] d = kv.lookup(h, "/d");
    Check.ok("stale parent", tc.control("fs0 stale " + fidText(d)).startsWith("OK"));
    Check.eq("remove under a stale parent", 0, kv.remove(h, "/d/kv2"));
    Check.ok("gone", kv.lookup(h, "/d/kv2") == null);

    // Pinning a cached container or one not cached changes nothing visible.
    kv.setNoDelete(h, ROOT_CID, true);
    kv.setNoDelete(h, 123456, true);
    Check.ok("pinned container still served", kv.lookup(h, "/a") != null);
  }

  static void viaCldbClient(TestCluster tc, KvStoreClient kv, long h) throws Exception {
    Check.eq("init", 0, VelkClient.init(0, null, false, false, 1, null, 0, 0, 0, 0, 0, 0, 0));
    VelkClient vc = new VelkClient();
    long c = vc.OpenClient("velk.test", tc.cldbAddrs(), null, false);
    Check.ok("client", c != 0);

    Check.eq("store for lookups", 0, kv.create(h, "/kvs/s1", 0644, VAR_KEY));
    byte[] s1 = kv.lookup(h, "/kvs/s1");
    String fid = fidText(s1);
    for (String k : new String[] {"k1", "k2", "k3", "k4", "k5"}) {
      Check.ok("put " + k, tc.control("fs0 kvput " + fid + " " + k + " v" + k).startsWith("OK"));
    }

    // lookupkv
    ProbeTest.ErrorValue e = err();
    byte[] r = vc.lookupkv(c, "/kvs/s1", varKey("k2"), e);
    Check.ok("lookupkv found", r != null);
    if (r != null) {
      Wire w = new Wire(r);
      Check.eq("lookupkv status", 0L, w.num(1));
      Check.eq("lookupkv value", "vk2", w.str(2));
    }
    Check.eq("error value untouched on success", -7, e.error);

    Object[][] bad = {
        // path, key, expected error
        {"/kvs/s1", varKey("nokey"), 2},
        {"/kvs/s1", uintKey(3), 22},  // a key of another type
        {"/kvs/s1", null, 22},
        {"/kvs/s1", new byte[] {(byte) 0xff, 0x01}, 22},
        {null, varKey("k1"), 22},
        {"/kvs/none", varKey("k1"), 2},
        {"/kvs", varKey("k1"), 22},  // a directory
    };
    for (Object[] b : bad) {
      e = err();
      byte[] out = vc.lookupkv(c, (String) b[0], (byte[]) b[1], e);
      Check.ok("lookupkv " + b[0] + " gives null", out == null);
      Check.eq("lookupkv " + b[0] + " error", b[2], e.error);
    }

    // scankvgivenfid: one batch from the start key; the caller goes on from the cookie.
    Check.ok("batches of 2", tc.ok("fs0 kvbatch 2"));
    e = err();
    r = vc.scankvgivenfid(c, s1, varKey("k2"), null, e);
    Check.ok("scan batch", r != null);
    if (r != null) {
      Wire w = new Wire(r);
      Check.eq("first batch", List.of("k2=vk2", "k3=vk3"), keys(w, 2));
      Check.eq("more to come", 1L, w.num(4));
      Check.eq("cookie", "k4", w.msg(3).str(4));
    }
    r = vc.scankvgivenfid(c, s1, varKey("k4"), varKey("k5"), e);
    Check.ok("bounded batch", r != null);
    if (r != null) {
      Wire w = new Wire(r);
      Check.eq("bounded batch keys", List.of("k4=vk4"), keys(w, 2));
      Check.eq("bounded batch is the last", 0L, w.num(4) == null ? 0L : w.num(4));
    }
    Check.eq("no error written", -7, e.error);

    // A full batch (status 28) is a result, not an error.
    Check.ok("full batches", tc.ok("fs0 kvstatus 28"));
    e = err();
    r = vc.scankvgivenfid(c, s1, varKey("k1"), null, e);
    Check.ok("status 28 batch returned", r != null);
    if (r != null) {
      Wire w = new Wire(r);
      Check.eq("status 28 kept", 28L, w.num(1));
      Check.eq("hasMore set by the server", 1L, w.num(4));
    }
    Check.eq("status 28 writes no error", -7, e.error);
    tc.control("fs0 kvstatus 0");
    tc.control("fs0 kvbatch 100");

    Object[][] badScans = {
        // fid, start, end, expected error
        {null, varKey("k1"), null, 22},
        {s1, null, null, 22},
        {new byte[] {(byte) 0xff}, varKey("k1"), null, 22},
        {s1, new byte[] {(byte) 0xff}, null, 22},
        {s1, varKey("k1"), new byte[] {(byte) 0xff}, 22},
        {fidMsg(ROOT_CID, 99999, 5), varKey("k1"), null, 116},
        {s1, uintKey(1), null, 22},
    };
    int i = 0;
    for (Object[] b : badScans) {
      e = err();
      byte[] out = vc.scankvgivenfid(c, (byte[]) b[0], (byte[]) b[1], (byte[]) b[2], e);
      Check.ok("bad scan " + i + " gives null", out == null);
      Check.eq("bad scan " + i + " error", b[3], e.error);
      i++;
    }
    vc.CloseClient(c);
  }
}
