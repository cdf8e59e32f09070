package jnitest;

import com.velk.fs.jni.JNIBlockLocation;
import com.velk.fs.jni.VelkClient;
import com.velk.fs.jni.VelkUserInfo;
import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/**
 * Volume links and mounts, the path of a fid, key-value scans, snapshots and container lookups
 * against the test cluster (root volume 2049, vol1 2057 mounted at /vol1, vol2 2065 unmounted).
 */
public final class VolumeTest {
  static final int ROOT_CID = 2049;
  static final int VOL1_CID = 2057;

  static VelkClient vc;
  static long c;

  static byte[] varKey(String k) {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    Wire.putVarint(out, (1 << 3));
    Wire.putVarint(out, 3);
    Wire.putBytes(out, 4, k.getBytes(StandardCharsets.UTF_8));
    return out.toByteArray();
  }

  static int[] fid(String ok) {
    String[] p = ok.substring(3).trim().split("\\.");
    return new int[] {
        (int) Long.parseLong(p[0]), (int) Long.parseLong(p[1]), (int) Long.parseLong(p[2])};
  }

  /** A user-info object whose identity cannot be read. */
  static final class Unreadable extends VelkUserInfo {
    Unreadable() {
      super("nobody", true, 65534, null);
    }

    @Override
    public boolean IsImpersonatedUser() {
      throw new IllegalStateException("no identity");
    }
  }

  static ProbeTest.ErrorValue err() {
    ProbeTest.ErrorValue e = new ProbeTest.ErrorValue();
    e.error = -7;  // untouched unless a native writes it
    return e;
  }

  public static void main(String[] args) throws Exception {
    Check.load();
    try (TestCluster tc = TestCluster.start("--cldbs", "1", "--volume", "vol1", "--volume",
             "vol2:-")) {
      Check.eq("init", 0, VelkClient.init(0, null, false, false, 1, null, 0, 0, 0, 0, 0, 0, 0));
      vc = new VelkClient();
      c = vc.OpenClient("velk.test", tc.cldbAddrs(), null, false);
      Check.ok("client", c != 0);
      links(tc);
      mounts(tc);
      pathFromFid(tc);
      scans(tc);
      snapshots(tc);
      containers(tc);
      vc.CloseClient(c);
    }
    blocks();
    Check.finish();
  }

  /** One block location as text: offset+length cid names (sorted) master blocks. */
  static String show(JNIBlockLocation l) {
    if (l == null) return "null";
    String[] names = l.names.clone();
    java.util.Arrays.sort(names);
    return l.offset + "+" + l.length + " " + (l.cid & 0xffffffffL) + " " + String.join(",", names)
        + " " + l.master + " " + l.numBlocks;
  }

  static List<String> show(JNIBlockLocation[] ls) {
    if (ls == null) return null;
    List<String> out = new ArrayList<>();
    for (JNIBlockLocation l : ls) out.add(show(l));
    return out;
  }

  /** Block locations, on a cluster of two file servers (the root volume's on fs0). */
  static void blocks() throws Exception {
    try (TestCluster tc = TestCluster.start("--cldbs", "1", "--fileservers", "2")) {
      long b = vc.OpenClient("velk.test", tc.cldbAddrs(), null, false);
      Check.ok("client of the second cluster", b != 0);
      String f0 = "fs0:" + tc.fsPorts().get(0);
      String f1 = "fs1:" + tc.fsPorts().get(1);
      // Chunk 0 of the root volume's files lives in container 2050, which gets two replicas.
      Check.ok("replicas of 2050", tc.ok("cldb0 servers 2050 0,1"));
      long mib = 1 << 20;
      long big = 10 * mib;
      long chunk256 = 256 * mib;
      Check.ok("big", tc.ok("fs0 mknode /b/big 1 0 " + big + " " + chunk256 + " 0"));
      Check.ok("small", tc.ok("fs0 mknode /b/small 1 0 1000 " + chunk256 + " -"));
      Check.ok("holes", tc.ok("fs0 mknode /b/holes 1 0 524288 131072 0,2"));
      Check.ok("empty", tc.ok("fs0 mknode /b/empty 1 0 0 " + chunk256 + " -"));
      String prim = " 2049 " + f0 + " " + f0 + " ";
      String both = " 2050 " + f0 + "," + f1 + " " + f0 + " ";
      String hole = " 0 " + f0 + " " + f0 + " 0";
      Object[][] cases = {
          // path, start, len, usePrimaryFid, needDiskBlocks, locations
          {"/b/big", 0L, big, true, false,
              List.of("0+65536" + prim + "0", "65536+" + (big - 65536) + both + "0")},
          {"/b/big", 0L, big, false, false, List.of("0+" + big + both + "0")},
          {"/b/big", 70000L, 1000L, false, false, List.of("70000+1000" + both + "0")},
          // A small file is one block of the length asked for.
          {"/b/small", 0L, 5000L, false, false, List.of("0+5000" + prim + "0")},
          {"/b/small", 100L, 10L, true, true, List.of("100+10" + prim + "16")},
          // Holes carry the primary's replicas and a fid of container 0.
          {"/b/holes", 0L, 524288L, true, false,
              List.of("0+65536" + prim + "0", "65536+65536" + both + "0", "131072+131072" + hole,
                  "262144+131072 2052 " + f0 + " " + f0 + " 0", "393216+131072" + hole)},
          // A range across a chunk boundary is two blocks.
          {"/b/holes", 131062L, 20L, false, false, List.of("131062+10" + both + "0", "131072+10" + hole)},
          {"/b/empty", 0L, 100L, true, false, List.of("0+100" + prim + "0")},
          // Last of those on 2050: the chunk's attributes are asked of a replica, and fs1, which
          // holds no such container, leaves the cached replicas.
          {"/b/big", 0L, big, true, true,
              List.of("0+65536" + prim + "16", "65536+" + (big - 65536) + both + "32")},
      };
      JNIBlockLocation[] one = vc.getBlockInfo(b, "/b/big", 0L, big, false, false, null);
      Check.ok("hosts of the replicas", one != null && one.length == 1
          && java.util.Set.of(one[0].hosts).equals(java.util.Set.of("fs0", "fs1")));
      for (Object[] k : cases) {
        ProbeTest.ErrorValue e = err();
        JNIBlockLocation[] r = vc.getBlockInfo(b, (String) k[0], (Long) k[1], (Long) k[2],
            (Boolean) k[3], (Boolean) k[4], e);
        String what = "getBlockInfo " + k[0] + " " + k[1] + "+" + k[2] + " pri " + k[3] + " disk "
            + k[4];
        Check.eq(what, k[5], show(r));
        Check.eq(what + " error", -7, e.error);
      }

      // A chunk map that cannot be read ends the walk: the blocks so far and the error.
      Check.ok("holes2", tc.ok("fs0 mknode /b/holes2 1 0 524288 131072 0,2"));
      Check.ok("fid maps fail once", tc.ok("fs0 fault 6 status 5 times 1"));
      ProbeTest.ErrorValue fe = err();
      Check.eq("getBlockInfo with a failing chunk map",
          java.util.Arrays.asList("0+65536" + prim + "0", "null", "null", "null", "null"),
          show(vc.getBlockInfo(b, "/b/holes2", 0L, 524288L, true, false, fe)));
      Check.eq("the failing map's error", 5, fe.error);

      Object[][] none = {
          // path, start, len, usePrimaryFid, error expected (-7: untouched)
          {"/b/small", 2000L, 10L, false, -7},
          {"/b/small", 1000L, 10L, false, -7},  // at the end: nothing lies there
          {"/b/empty", 0L, 100L, false, -7},
          {"/b/none", 0L, 100L, false, -7},
          {null, 0L, 100L, false, -7},
          {"", 0L, 100L, false, 22},
          {"/b/big", -1L, 100L, false, 22},
          {"/b/big", 0L, -100L, false, 22},
      };
      for (Object[] k : none) {
        ProbeTest.ErrorValue e = err();
        JNIBlockLocation[] n =
            vc.getBlockInfo(b, (String) k[0], (Long) k[1], (Long) k[2], (Boolean) k[3], false, e);
        String what = "getBlockInfo " + k[0] + " " + k[1] + "+" + k[2];
        Check.ok(what + " gives null", n == null);
        Check.eq(what + " error", k[4], e.error);
      }
      vc.CloseClient(b);
    }
  }

  static void links(TestCluster tc) throws Exception {
    Check.ok("directory for links", tc.ok("fs0 mknode /links 2 0"));
    Check.eq("createVolLink", 0, vc.createVolLink(c, "vol1", "/links/l1", true, false, null));
    Check.eq("createVolLink again", 17, vc.createVolLink(c, "vol1", "/links/l1", true, false, null));
    Check.eq("createVolLink without a volume name", -1,
        vc.createVolLink(c, null, "/links/l2", true, false, null));
    Check.eq("createVolLink without a link path", -1,
        vc.createVolLink(c, "vol1", null, true, false, null));
    Check.eq("createVolLink without a '/'", -1, vc.createVolLink(c, "vol1", "l3", true, false, null));
    // Without the caller's identity nothing is made.
    Check.eq("createVolLink for an unreadable user", -1,
        vc.createVolLink(c, "vol1", "/links/l5", true, false, new Unreadable()));
    Check.eq("the link was not made", 0, vc.createVolLink(c, "vol1", "/links/l5", true, false, null));
    ProbeTest.ErrorValue ue = err();
    Check.ok("getContainerInfo for an unreadable user",
        vc.getContainerInfo(c, new int[] {ROOT_CID}, ue, new Unreadable()) == null);
    Check.eq("its error", -1, ue.error);
    Check.eq("createVolLink under a missing directory", 2,
        vc.createVolLink(c, "vol1", "/nodir/l4", false, true, null));

    Check.eq("deleteVolLink", 0, vc.deleteVolLink(c, "/links/l1", null));
    Check.eq("deleteVolLink again", 2, vc.deleteVolLink(c, "/links/l1", null));
    Check.eq("deleteVolLink of something else", 22, vc.deleteVolLink(c, "/links", null));
    Check.eq("deleteVolLink under a missing directory", -1,
        vc.deleteVolLink(c, "/nodir/l1", null));
    Check.eq("deleteVolLink without a '/'", -1, vc.deleteVolLink(c, "l1", null));
    Check.eq("deleteVolLink without a path", -1, vc.deleteVolLink(c, null, null));
  }

  static void mounts(TestCluster tc) throws Exception {
    Check.eq("mount vol2", 0, vc.mountVolume(c, "vol2", "/mnt2", null, null, 0755));
    Check.eq("mount at a taken name", 17, vc.mountVolume(c, "vol2", "/mnt2", null, null, 0755));
    Check.eq("mount of an unknown volume", 2, vc.mountVolume(c, "nosuch", "/mntx", null, null, 0755));
    Check.eq("mount without a volume name", -1, vc.mountVolume(c, null, "/m", null, null, 0755));
    Check.eq("mount without a path", -1, vc.mountVolume(c, "vol2", null, null, null, 0755));
    Check.eq("mount under a missing directory", 2,
        vc.mountVolume(c, "vol2", "/nodir/m", null, null, 0755));

    Check.eq("unmount", 0, vc.unmountVolume(c, "vol2", "/mnt2", null, ROOT_CID, 16, 2, null));
    Check.eq("unmount again", 2, vc.unmountVolume(c, "vol2", "/mnt2", null, ROOT_CID, 16, 2, null));
    Check.eq("unmount of a directory that is no mount point", 22,
        vc.unmountVolume(c, "vol2", "/links", null, ROOT_CID, 16, 2, null));
    Check.eq("unmount without a volume name", -1,
        vc.unmountVolume(c, null, "/mnt2", null, ROOT_CID, 16, 2, null));
    Check.eq("unmount without a path", -1,
        vc.unmountVolume(c, "vol2", null, null, ROOT_CID, 16, 2, null));
    Check.eq("mount again after the unmount", 0,
        vc.mountVolume(c, "vol2", "/mnt2", null, null, 0755));
  }

  static void pathFromFid(TestCluster tc) throws Exception {
    Object[][] cases = {
        // path made in vol1, type, subtype, path expected (null: none)
        {"/vol1/t/dir", 2, 0, "/vol1/t/dir"},
        {"/vol1/t/reg", 1, 0, "/vol1/t/reg"},
        {"/vol1/t/bucket", 1, 1, "/vol1/t"},
        {"/vol1/t/spill", 1, 4, "/vol1/t"},
        {"/vol1/t/sorted", 1, 5, "/vol1/t"},
        {"/vol1/t/cf", 1, 2, null},
        {"/vol1/t/table", 5, 1, "/vol1/t/table"},
        {"/vol1/t/tablet", 5, 4, "/vol1/t"},
        {"/vol1/t/spillmap", 5, 6, "/vol1/t"},
        {"/vol1/t/kv", 5, 0, null},
        {"/vol1/t/keymap", 5, 7, null},
        {"/vol1/t/link", 3, 0, null},
        {"/vol1/t/vollink", 4, 0, null},
        {"/vol1/t/filelet", 6, 0, "/vol1/t"},
        {"/vol1/t/fidmap", 7, 0, "/vol1/t/fidmap"},
        {"/vol1/t/dev", 11, 0, "/vol1/t/dev"},
        {"/vol1/t/overflow", 12, 0, "/vol1/t/overflow"},
        {"/vol1/t/tabletmap", 8, 0, null},
    };
    for (Object[] k : cases) {
      String made = tc.control("fs0 mknode " + k[0] + " " + k[1] + " " + k[2]);
      Check.ok("mknode " + k[0] + ": " + made, made.startsWith("OK"));
      if (!made.startsWith("OK")) continue;
      int[] f = fid(made);
      Check.eq("getPathFromFid of " + k[0], k[3], vc.getPathFromFid(c, null, f[0], f[1], f[2], null));
    }
    Check.eq("the cluster root", "/", vc.getPathFromFid(c, null, ROOT_CID, 16, 2, null));
    Check.eq("a missing fid", null, vc.getPathFromFid(c, null, VOL1_CID, 99999, 7, null));
  }

  static List<String> entries(byte[] kvList) {
    List<String> out = new ArrayList<>();
    for (Object o : new Wire(kvList).all(1)) {
      Wire m = new Wire((byte[]) o);
      out.add(m.msg(1).str(4) + "=" + m.str(2));
    }
    return out;
  }

  static void scans(TestCluster tc) throws Exception {
    String made = tc.control("fs0 mknode /kvs/s2 5 0");
    Check.ok("store " + made, made.startsWith("OK"));
    int[] f = fid(made);
    String fidText = (f[0] & 0xffffffffL) + "." + f[1] + "." + f[2];
    List<String> all = new ArrayList<>();
    for (int i = 0; i < 7; i++) {
      String k = "k" + i;
      Check.ok("put " + k, tc.ok("fs0 kvput " + fidText + " " + k + " v" + i));
      all.add(k + "=v" + i);
    }
    // Batches of 3: the scan goes on from each batch's cookie.
    Check.ok("batches of 3", tc.ok("fs0 kvbatch 3"));
    Object[][] cases = {
        // path, start, end, maxkeys, expected entries
        {"/kvs/s2", null, null, 0, all},
        {"/kvs/s2", new byte[0], new byte[0], 0, all},
        {"/.velk::fid::" + fidText, null, null, 0, all},
        {"/kvs/s2", null, null, 2, all.subList(0, 2)},
        {"/kvs/s2", null, null, 5, all.subList(0, 5)},
        {"/kvs/s2", varKey("k2"), varKey("k6"), 0, all.subList(2, 6)},
        {"/kvs/s2", varKey("k5"), null, 0, all.subList(5, 7)},
    };
    for (Object[] k : cases) {
      ProbeTest.ErrorValue e = err();
      byte[] r = vc.scanKV(c, (String) k[0], (byte[]) k[1], (byte[]) k[2], (Integer) k[3], e);
      String what = "scanKV " + k[0] + " max " + k[3];
      Check.ok(what + " returns", r != null);
      if (r != null) Check.eq(what, k[4], entries(r));
      Check.eq(what + " writes no error", -7, e.error);
    }
    tc.control("fs0 kvbatch 100");

    // The cached fid of the path goes stale: one purge and a second walk.
    Check.ok("stale store", tc.control("fs0 stale " + fidText).startsWith("OK"));
    ProbeTest.ErrorValue e = err();
    byte[] r = vc.scanKV(c, "/kvs/s2", null, null, 0, e);
    Check.ok("scan after the store's fid changed", r != null && entries(r).equals(all));

    Object[][] bad = {
        {null, null, 22},
        {"", null, 22},
        {"/kvs/none", null, 2},
        {"/kvs/s2", new byte[] {(byte) 0xff}, 22},
    };
    for (Object[] b : bad) {
      e = err();
      r = vc.scanKV(c, (String) b[0], (byte[]) b[1], null, 0, e);
      Check.ok("scanKV " + b[0] + " gives null", r == null);
      Check.eq("scanKV " + b[0] + " error", b[2], e.error);
    }
  }

  static void snapshots(TestCluster tc) throws Exception {
    Check.eq("snapshot of vol1", 0, vc.createSnapshot(c, "vol1", 2, VOL1_CID, "s1", false, null, null));
    Check.eq("same snapshot name again", 17,
        vc.createSnapshot(c, "vol1", 2, VOL1_CID, "s1", false, null, null));
    Check.eq("mirror snapshot", 0, vc.createSnapshot(c, "vol1", 2, VOL1_CID, "m1", true, null, null));
    Check.eq("wrong volume id", 22, vc.createSnapshot(c, "vol1", 7, VOL1_CID, "s2", false, null, null));
    Check.eq("no snapshot name", -1, vc.createSnapshot(c, "vol1", 2, VOL1_CID, null, false, null, null));
    Check.eq("no volume name", -1, vc.createSnapshot(c, null, 2, VOL1_CID, "s3", false, null, null));
    Check.eq("unknown user", -1,
        vc.createSnapshot(c, "vol1", 2, VOL1_CID, "s4", false, "no-such-user-here", null));
  }

  static void containers(TestCluster tc) throws Exception {
    ProbeTest.ErrorValue e = err();
    byte[] r = vc.getContainerInfo(c, new int[] {ROOT_CID, VOL1_CID + 1}, e, null);
    Check.ok("container lookup", r != null);
    if (r != null) {
      Wire w = new Wire(r);
      Check.eq("lookup status", 0L, w.num(1) == null ? 0L : w.num(1));
      List<Object> cs = w.all(2);
      Check.eq("two containers", 2, cs.size());
      if (cs.size() == 2) {
        Check.eq("first container", (long) ROOT_CID, new Wire((byte[]) cs.get(0)).num(1));
        Check.eq("its volume", 1L, new Wire((byte[]) cs.get(0)).num(2));
        Check.eq("second container", (long) VOL1_CID + 1, new Wire((byte[]) cs.get(1)).num(1));
      }
    }
    Check.eq("no error written", -7, e.error);
    e = err();
    Check.ok("unknown container", vc.getContainerInfo(c, new int[] {999999}, e, null) == null);
    Check.eq("unknown container error", 2, e.error);
    e = err();
    Check.ok("no cid array", vc.getContainerInfo(c, null, e, null) == null);
    Check.eq("no cid array error", 22, e.error);
  }
}
