package jnitest;

import com.velk.fs.jni.InodeAttributes;
import com.velk.fs.jni.JNIFileStatus;
import com.velk.fs.jni.JNIFsStatus;
import com.velk.fs.jni.VelkClient;
import com.velk.fs.jni.VelkUserInfo;
import java.util.Map;
import java.util.TreeMap;

/**
 * The namespace natives against the test cluster: create, open, remove, getattr, setattr,
 * getStatus, mkdirs, rename, readdirplus, createSymlink and readlink; one repeat after a stale
 * entry; trail paths of links into another cluster. Argument "nofs": the host has no JNIFsStatus
 * class (getStatus only).
 */
public final class NamespaceTest {
  /** The error value the natives fill. */
  public static final class ErrorValue {
    public int error;
    public long fileptr;
    public String fid;
    public String trailpath;
  }

  static final int CHUNK_SIZE_BIT = 128;
  static final int MODE_BIT = 16;
  static final int MTIME_BIT = 4;
  static final int COMPRESSOR_TYPE_BIT = 512;
  static final int USER_BIT = 1;
  static final int FID_TEXT_BIT = 1024;

  static TestCluster tc;
  static VelkClient vc;
  static long cl;

  static String fid(int cid, int cinum, int uniq) {
    return Integer.toUnsignedString(cid) + "." + Integer.toUnsignedString(cinum) + "."
        + Integer.toUnsignedString(uniq);
  }

  static String fidOf(JNIFileStatus s) {
    return fid(s.cid, s.cinum, s.uniq);
  }

  static JNIFileStatus stat(String path) {
    return vc.getattr(cl, path, false, null, new ErrorValue(), null);
  }

  static String fidOf(String path) {
    JNIFileStatus s = stat(path);
    return s == null ? null : fidOf(s);
  }

  /** The file server's own record of a file: "size=..." and the other fields of its stat line. */
  static String serverStat(String path, String field) throws Exception {
    String line = tc.control("fs0 stat " + fidOf(path));
    for (String w : line.split(" ")) {
      if (w.startsWith(field + "="))
        return w.substring(field.length() + 1);
    }
    return line;
  }

  static int calls(int proc) throws Exception {
    for (String w : tc.control("fs0 counters").split(" ")) {
      if (w.startsWith(proc + "="))
        return Integer.parseInt(w.substring(w.indexOf('=') + 1));
    }
    return 0;
  }

  static int mkdirs(String path, boolean createParent) {
    return vc.mkdirs(cl, path, 0, 0755, false, 0, new ErrorValue(), false, createParent, null);
  }

  static long create(
      String path, boolean append, boolean overwrite, boolean createParent, ErrorValue ev) {
    return vc.create(
        cl, path, 0, 0644, true, append, overwrite, (short) 1, 0, createParent, ev, null);
  }

  static int symlink(String target, String link) {
    ErrorValue ev = new ErrorValue();
    vc.createSymlink(cl, target, link, false, 0, 0755, 0, ev, null);
    return ev.error;
  }

  static void directories() {
    ErrorValue ev = new ErrorValue();
    Check.eq(
        "mkdirs /a with its fid", 0, vc.mkdirs(cl, "/a", 0, 0755, false, 0, ev, true, false, null));
    Check.eq("mkdirs /a: error value untouched", 0, ev.error);
    Check.ok("mkdirs /a: the new directory's fid", ev.fid != null && ev.fid.equals(fidOf("/a")));
    Check.ok("/a is a directory", stat("/a").isDirectory);
    Check.eq("mkdirs of an existing directory", 0, mkdirs("/a", false));
    Check.eq("mkdirs with a trailing slash", 0, mkdirs("/a/", false));

    ev = new ErrorValue();
    Check.eq("mkdirs without its parent", 2,
        vc.mkdirs(cl, "/m/n/o", 0, 0755, false, 0, ev, false, false, null));
    Check.eq("mkdirs without its parent: error value", 2, ev.error);
    Check.eq("mkdirs with its parents", 0, mkdirs("/m/n/o", true));
    Check.ok("/m/n/o made", stat("/m/n/o").isDirectory);

    ev = new ErrorValue();
    Check.eq("mkdirs with a chunk size", 0,
        vc.mkdirs(cl, "/a/big", CHUNK_SIZE_BIT, 0700, false, 1L << 20, ev, false, false, null));
    Check.eq("chunk size of the new directory", 1L << 20, stat("/a/big").chunkSize);
    Check.eq("mode of the new directory", (short) 0700, (short) (stat("/a/big").mode & 0777));
  }

  static void creates() throws Exception {
    ErrorValue ev = new ErrorValue();
    long h = vc.create(
        cl, "/a/f", CHUNK_SIZE_BIT, 0640, true, false, false, (short) 2, 1L << 20, false, ev, null);
    Check.ok("create /a/f", h != 0 && ev.error == 0);
    JNIFileStatus s = stat("/a/f");
    Check.ok("/a/f is a file", !s.isDirectory);
    Check.eq("chunk size of the new file", 1L << 20, s.chunkSize);
    Check.eq("mode of the new file", (short) 0640, (short) (s.mode & 0777));

    Check.ok("give /a/f 10000 bytes", tc.ok("fs0 size " + fidOf("/a/f") + " 10000"));
    ev = new ErrorValue();
    h = create("/a/f", true, false, false, ev);
    Check.ok("append to an existing file: a handle", h != 0);
    Check.eq("append to an existing file: 17", 17, ev.error);
    Check.eq("append leaves the file as it was", "10000", serverStat("/a/f", "size"));

    // A truncation that fails hands out no file that still has its old bytes.
    tc.control("fs0 fault 2 status 13 times 1");
    tc.control("fs0 fault 125 status 13 times 1");
    ev = new ErrorValue();
    Check.eq(
        "overwrite whose truncation fails: no handle", 0L, create("/a/f", false, true, false, ev));
    Check.eq("overwrite whose truncation fails: its error", 13, ev.error);
    Check.eq("overwrite whose truncation fails: size kept", "10000", serverStat("/a/f", "size"));
    tc.control("fs0 clear");

    ev = new ErrorValue();
    h = create("/a/f", false, true, false, ev);
    Check.ok("overwrite an existing file: a handle", h != 0);
    Check.eq("overwrite an existing file: 17", 17, ev.error);
    Check.eq("overwrite truncates the file", "0", serverStat("/a/f", "size"));

    Object[][] cases = {
        // path, append, overwrite, createParent, handle expected, error
        {"/a/f", false, false, false, false, 17},
        {"/a", true, true, false, false, 17},
        {"/nodir/x/f", false, false, false, false, 2},
        {"/nodir/x/f", false, false, true, true, 0},
        {"/top", false, false, false, true, 0},
        {"", false, false, false, false, 22},
        {null, false, false, false, false, 22},
        {"noslash", false, false, false, false, 22},
    };
    for (Object[] c : cases) {
      ev = new ErrorValue();
      h = create((String) c[0], (Boolean) c[1], (Boolean) c[2], (Boolean) c[3], ev);
      String what =
          "create " + c[0] + " append " + c[1] + " overwrite " + c[2] + " parents " + c[3];
      Check.eq(what + ": handle", c[4], h != 0);
      Check.eq(what + ": error", c[5], ev.error);
    }
    Check.ok("/nodir/x made on the way", stat("/nodir/x").isDirectory);

    // The parent's cached fid turned stale: dropped once, and the create goes through.
    Check.eq("mkdirs /st", 0, mkdirs("/st", false));
    Check.ok("/st cached", stat("/st") != null);
    Check.ok("make /st's fid stale", tc.ok("fs0 stale " + fidOf("/st")));
    ev = new ErrorValue();
    Check.ok("create under a stale parent", create("/st/f", false, false, false, ev) != 0);
    Check.eq("create under a stale parent: no error", 0, ev.error);
  }

  static void opens() {
    ErrorValue ev = new ErrorValue();
    InodeAttributes a = (InodeAttributes) vc.open(cl, "/a/f", 0, ev, null);
    Check.ok("open /a/f", a != null && a.filePtr != 0 && ev.error == 0);
    Check.eq("open /a/f: its fid", fidOf("/a/f"), fid(a.cid, a.cinum, a.uniq));
    Check.ok("open for writing", vc.open(cl, "/a/f", 1, new ErrorValue(), null) != null);
    Object[][] cases = {{"/a", 22}, {"/a/none", 2}, {"", 22}, {null, 22}};
    for (Object[] c : cases) {
      ev = new ErrorValue();
      Check.ok("open " + c[0] + ": no file", vc.open(cl, (String) c[0], 0, ev, null) == null);
      Check.eq("open " + c[0] + ": error", c[1], ev.error);
    }
  }

  static void renames() throws Exception {
    Check.eq("mkdirs /y", 0, mkdirs("/y", false));
    Check.ok("create /x/f", create("/x/f", false, false, true, new ErrorValue()) != 0);
    Check.eq(
        "rename a file into a directory", 0, vc.rename(cl, "/x/f", "/y", new ErrorValue(), null));
    Check.ok("moved to /y/f", stat("/y/f") != null && stat("/x/f") == null);
    Check.eq("rename within a directory", 0, vc.rename(cl, "/y/f", "/y/g", new ErrorValue(), null));
    Check.ok("now /y/g", stat("/y/g") != null && stat("/y/f") == null);

    tc.control("fs0 reset");
    tc.control("fs0 fault 15 status 116 times 1");
    ErrorValue ev = new ErrorValue();
    Check.eq("rename after one stale answer", 0, vc.rename(cl, "/y/g", "/y/h", ev, null));
    Check.eq("rename after one stale answer: sent twice", 2, calls(15));
    tc.control("fs0 clear");
    tc.control("fs0 fault 15 status 116 times 2");
    ev = new ErrorValue();
    Check.eq("rename after two stale answers", 116, vc.rename(cl, "/y/h", "/y/i", ev, null));
    Check.eq("rename after two stale answers: error value", 116, ev.error);
    tc.control("fs0 clear");

    Object[][] cases = {
        {"/y/h", "/nope/z", 2, 2},
        {"", "/y/z", 22, 22},
        {"/y/h", "", 22, 22},
        {null, "/y/z", -1, -1},
        {"/y/h", null, -1, -1},
    };
    for (Object[] c : cases) {
      ev = new ErrorValue();
      Check.eq("rename " + c[0] + " " + c[1], c[2],
          vc.rename(cl, (String) c[0], (String) c[1], ev, null));
      Check.eq("rename " + c[0] + " " + c[1] + ": error value", c[3], ev.error);
    }
  }

  static void removes() throws Exception {
    Check.ok("create /r/s/t/f", create("/r/s/t/f", false, false, true, new ErrorValue()) != 0);
    ErrorValue ev = new ErrorValue();
    Check.eq("remove a non-empty directory", 39, vc.remove(cl, "/r", false, ev, null));
    Check.eq("remove a non-empty directory: error value", 39, ev.error);
    Check.ok("still there", stat("/r/s/t/f") != null);
    Check.eq("remove a tree", 0, vc.remove(cl, "/r", true, new ErrorValue(), null));
    Check.ok("tree gone", stat("/r") == null);
    Check.eq("remove a file", 0, vc.remove(cl, "/y/h", false, new ErrorValue(), null));
    Check.ok("file gone", stat("/y/h") == null);
    Check.eq("remove an empty directory", 0, vc.remove(cl, "/y", false, new ErrorValue(), null));

    // The parent's cached fid turned stale: both paths dropped once, and the remove goes through.
    Check.ok("create /q/f", create("/q/f", false, false, true, new ErrorValue()) != 0);
    Check.ok("make /q's fid stale", tc.ok("fs0 stale " + fidOf("/q")));
    Check.eq(
        "remove under a stale parent", 0, vc.remove(cl, "/q/f", false, new ErrorValue(), null));
    Check.ok("removed under a stale parent", stat("/q/f") == null && stat("/q") != null);

    String rootEntries =
        names(vc.readdirplus(cl, "/", false, false, false, null, new ErrorValue(), null));
    Object[][] cases = {
        // path, recursive, result, error value
        {"/a/none", false, 2, 2},
        {"/", true, 22, 22},
        {"/a/", true, 22, 22},
        {"/a/.", true, 22, 22},
        {"/a/.", false, 22, 22},
        {"/a/f/..", true, 22, 22},
        {"/a/..", false, 22, 22},
        {"", false, 22, 22},
        {null, false, -1, 22},
    };
    for (Object[] c : cases) {
      ev = new ErrorValue();
      Check.eq("remove " + c[0], c[2], vc.remove(cl, (String) c[0], (Boolean) c[1], ev, null));
      Check.eq("remove " + c[0] + ": error value", c[3], ev.error);
    }
    Check.eq("a path without an entry name removes nothing", rootEntries,
        names(vc.readdirplus(cl, "/", false, false, false, null, new ErrorValue(), null)));
    Check.ok("/a kept", stat("/a/f") != null);
  }

  static String names(JNIFileStatus[] list) {
    if (list == null)
      return null;
    TreeMap<String, Boolean> m = new TreeMap<>();
    for (JNIFileStatus s : list) m.put(s.path, s.isDirectory);
    return m.toString();
  }

  static void links() throws Exception {
    Check.ok("create /s/target", create("/s/target", false, false, true, new ErrorValue()) != 0);
    Check.eq("symlink /s/link", 0, symlink("/s/target", "/s/link"));
    ErrorValue ev = new ErrorValue();
    Check.eq("readlink", "/s/target", vc.readlink(cl, "/s/link", ev));
    Check.eq("getattr of a link: its target", "/s/target", stat("/s/link").symlink);

    // mode -1: the link itself changes; a mode: the link's target.
    long linkMtime = stat("/s/link").mtime;
    long targetMtime = stat("/s/target").mtime;
    Check.eq("setattr of the link itself", 0,
        vc.setattr(cl, "/s/link", MTIME_BIT, null, null, 1600000000000L, 0, -1, (short) 0, true,
            null, 0, false, new ErrorValue(), null));
    Check.eq("the link's mtime", 1600000000000L, stat("/s/link").mtime);
    Check.eq("the target's mtime kept", targetMtime, stat("/s/target").mtime);
    short linkMode = stat("/s/link").mode;
    Check.eq("setattr of the link's target", 0,
        vc.setattr(cl, "/s/link", MODE_BIT, null, null, 0, 0, 0600, (short) 0, true, null, 0, false,
            new ErrorValue(), null));
    Check.eq("the target's mode", "600", serverStat("/s/target", "mode"));
    Check.eq("the link's mode kept", linkMode, stat("/s/link").mode);
    Check.ok("link's mtime not the old one", linkMtime != 1600000000000L);

    String target = fidOf("/s/target");
    Check.eq("setattr by fid", 0,
        vc.setattr(cl, target, FID_TEXT_BIT | MODE_BIT, null, null, 0, 0, 0640, (short) 0, true,
            null, 0, false, new ErrorValue(), null));
    Check.eq("the mode set by fid", "640", serverStat("/s/target", "mode"));
    Check.eq("setattr of a compressor type", 0,
        vc.setattr(cl, "/s/target", COMPRESSOR_TYPE_BIT, null, null, 0, 0, -1, (short) 0, true,
            "zlib", 0, false, new ErrorValue(), null));

    Object[][] cases = {
        // path, mask, user, compression, result, error value
        {"1.2", FID_TEXT_BIT | MODE_BIT, null, null, 22, 22},
        {"/s/target", COMPRESSOR_TYPE_BIT, null, "LZF", -1, -1},
        {"/s/target", USER_BIT, "no-such-user-of-this-test", null, 22, 22},
        {"/s/none", MODE_BIT, null, null, 2, 2},
        {"", MODE_BIT, null, null, 22, 22},
        {null, MODE_BIT, null, null, -1, 0},
    };
    for (Object[] c : cases) {
      ev = new ErrorValue();
      Check.eq("setattr " + c[0] + " mask " + c[1], c[4],
          vc.setattr(cl, (String) c[0], (Integer) c[1], (String) c[2], null, 0, 0, 0600, (short) 0,
              true, (String) c[3], 0, false, ev, null));
      Check.eq("setattr " + c[0] + " mask " + c[1] + ": error value", c[5], ev.error);
    }

    Object[][] reads = {{"/s/target", 22}, {"/s/none", 2}, {"", 22}, {null, 0}};
    for (Object[] c : reads) {
      ev = new ErrorValue();
      Check.ok("readlink " + c[0] + ": none", vc.readlink(cl, (String) c[0], ev) == null);
      Check.eq("readlink " + c[0] + ": error value", c[1], ev.error);
    }
    tc.control("fs0 reset");
    tc.control("fs0 fault 17 status 116 times 1");
    Check.eq("readlink after one stale answer", "/s/target",
        vc.readlink(cl, "/s/link", new ErrorValue()));
    Check.eq("readlink after one stale answer: sent twice", 2, calls(17));
    tc.control("fs0 clear");

    ev = new ErrorValue();
    vc.createSymlink(cl, "/s/target", "/s/deep/er/link", true, 0, 0755, 0, ev, null);
    Check.eq("symlink with its parents", 0, ev.error);
    Check.eq("symlink with its parents: target", "/s/target",
        vc.readlink(cl, "/s/deep/er/link", new ErrorValue()));
    Check.eq("symlink without its parent", 2, symlink("/s/target", "/s/nodir/link"));
    Check.eq("symlink of an existing name", 17, symlink("/x", "/s/link"));
    Check.eq("symlink of an empty path", 22, symlink("/x", ""));
    Check.eq("symlink of a null path", 22, symlink("/x", null));
    Check.eq("symlink to a null target", 22, symlink(null, "/s/l2"));
  }

  static void listings() throws Exception {
    Check.ok("create /d/f1", create("/d/f1", false, false, true, new ErrorValue()) != 0);
    Check.eq("mkdirs /d/sub", 0, mkdirs("/d/sub", false));
    Check.eq("symlink /d/ln", 0, symlink("/d/f1", "/d/ln"));
    Check.eq("mkdirs /e", 0, mkdirs("/e", false));

    for (String dir : new String[] {"/d", "/d/"}) {
      JNIFileStatus[] list =
          vc.readdirplus(cl, dir, false, false, false, null, new ErrorValue(), null);
      Check.eq("readdirplus " + dir, "{/d/f1=false, /d/ln=false, /d/sub=true}", names(list));
      for (JNIFileStatus s : list) {
        if (s.path.equals("/d/ln"))
          Check.eq("readdirplus " + dir + ": link target", "/d/f1", s.symlink);
        if (s.path.equals("/d/f1")) {
          Check.eq("readdirplus " + dir + ": fid of f1", fidOf("/d/f1"), fidOf(s));
          Check.eq(
              "readdirplus " + dir + ": the client's authority", "velkfs://velk.test", s.authority);
        }
      }
    }
    JNIFileStatus[] slash =
        vc.readdirplus(cl, "/d", false, true, false, "other://auth", new ErrorValue(), null);
    Map<String, String> paths = new TreeMap<>();
    for (JNIFileStatus s : slash) paths.put(s.path, s.authority);
    Check.eq("readdirplus with the cluster prefix and an authority",
        "{/velk/velk.test//d/f1=other://auth, /velk/velk.test//d/ln=other://auth, "
            + "/velk/velk.test//d/sub=other://auth}",
        paths.toString());

    JNIFileStatus[] byFid = vc.readdirplus(
        cl, "/.velk::fid::" + fidOf("/d"), false, false, false, null, new ErrorValue(), null);
    Check.eq("readdirplus by fid: entries", 3, byFid == null ? -1 : byFid.length);
    for (JNIFileStatus s : byFid) {
      if (s.path.endsWith("/ln"))
        Check.eq("readdirplus by fid: link target", "/d/f1", s.symlink);
    }

    JNIFileStatus[] empty =
        vc.readdirplus(cl, "/e", false, false, false, null, new ErrorValue(), null);
    Check.ok("readdirplus of an empty directory", empty != null && empty.length == 0);

    tc.control("fs0 reset");
    tc.control("fs0 fault 9 status 116 times 1");
    JNIFileStatus[] again =
        vc.readdirplus(cl, "/d", false, false, false, null, new ErrorValue(), null);
    Check.eq("readdirplus after one stale answer", 3, again == null ? -1 : again.length);
    Check.eq("readdirplus after one stale answer: listed twice", 2, calls(9));
    tc.control("fs0 clear");

    // A long listing over several replies: every entry, and no local reference left per entry
    // (-Xcheck:jni reports those).
    Check.eq("mkdirs /many", 0, mkdirs("/many", false));
    for (int i = 0; i < 150; i++) {
      create("/many/f" + i, false, false, false, new ErrorValue());
    }
    Check.ok("readdirmax 7", tc.ok("fs0 readdirmax 7"));
    JNIFileStatus[] many =
        vc.readdirplus(cl, "/many", false, false, false, null, new ErrorValue(), null);
    TreeMap<String, Boolean> seen = new TreeMap<>();
    for (JNIFileStatus s : many) seen.put(s.path, true);
    Check.eq("readdirplus of 150 entries", 150, seen.size());
    Check.ok("readdirplus of 150 entries: names",
        seen.containsKey("/many/f0") && seen.containsKey("/many/f149"));
    tc.control("fs0 readdirmax 0");

    Object[][] cases = {{"/nope", 2}, {"", 22}, {null, 22}};
    for (Object[] c : cases) {
      ErrorValue ev = new ErrorValue();
      Check.ok("readdirplus " + c[0] + ": none",
          vc.readdirplus(cl, (String) c[0], false, false, false, null, ev, null) == null);
      Check.eq("readdirplus " + c[0] + ": error value", c[1], ev.error);
    }
  }

  static void attributes() {
    JNIFileStatus s = vc.getattr(cl, "/a/f", true, "auth://x", new ErrorValue(), null);
    Check.eq("getattr with the cluster prefix", "/velk/velk.test//a/f", s.path);
    Check.eq("getattr with an authority", "auth://x", s.authority);
    String path = "/a/f";
    s = vc.getattr(cl, path, false, null, new ErrorValue(), null);
    Check.ok("getattr: the caller's path string", s.path == path);
    Check.eq("getattr: the client's authority", "velkfs://velk.test", s.authority);
    Object[][] cases = {{"/a/none", 2}, {"", 22}, {null, 0}};
    for (Object[] c : cases) {
      ErrorValue ev = new ErrorValue();
      Check.ok("getattr " + c[0] + ": none",
          vc.getattr(cl, (String) c[0], false, null, ev, null) == null);
      Check.eq("getattr " + c[0] + ": error value", c[1], ev.error);
    }
  }

  static void otherCluster() {
    // A link into another cluster: the natives hand back the rest of the path there.
    String there = "/velk/other.cluster/x/y";
    Check.eq("symlink into another cluster", 0, symlink(there, "/xc"));
    ErrorValue ev = new ErrorValue();
    Check.ok("getattr through it", vc.getattr(cl, "/xc/f", false, null, ev, null) == null);
    Check.eq("getattr through it: 136", 136, ev.error);
    Check.eq("getattr through it: trail", there + "/f", ev.trailpath);

    ev = new ErrorValue();
    Check.eq("remove through it", 136, vc.remove(cl, "/xc/f", false, ev, null));
    Check.eq("remove through it: trail", there + "/f", ev.trailpath);
    ev = new ErrorValue();
    Check.eq("mkdirs through it", 136,
        vc.mkdirs(cl, "/xc/new", 0, 0755, false, 0, ev, false, false, null));
    Check.eq("mkdirs through it: trail", there + "/new", ev.trailpath);
    ev = new ErrorValue();
    Check.eq("create through it", 0L, create("/xc/g", false, false, false, ev));
    Check.eq("create through it: 136", 136, ev.error);
    Check.eq("create through it: trail", there + "/g", ev.trailpath);
    ev = new ErrorValue();
    vc.createSymlink(cl, "/t", "/xc/l", false, 0, 0755, 0, ev, null);
    Check.eq("symlink through it: 136", 136, ev.error);
    Check.eq("symlink through it: trail", there + "/l", ev.trailpath);
    ev = new ErrorValue();
    Check.eq("rename through it", 136, vc.rename(cl, "/xc/f", "/a/z", ev, null));
    Check.eq("rename through it: trail", there + "/f", ev.trailpath);
    ev = new ErrorValue();
    Check.ok("readdirplus through it",
        vc.readdirplus(cl, "/xc/sub", false, false, false, null, ev, null) == null);
    Check.eq("readdirplus through it: trail", there + "/sub", ev.trailpath);
    ev = new ErrorValue();
    Check.eq("readlink of the link itself", there, vc.readlink(cl, "/xc", ev));
  }

  /** A user-info object that cannot be read: its IsImpersonatedUser throws. */
  static final class UnreadableUser extends VelkUserInfo {
    UnreadableUser() {
      super("nobody", true, 65534, new int[] {65534});
    }

    @Override
    public boolean IsImpersonatedUser() {
      throw new IllegalStateException("no user here");
    }
  }

  static void unreadableUser() {
    // The calling user cannot be set: the native ends with -1 before it changes anything.
    VelkUserInfo u = new UnreadableUser();
    String before =
        names(vc.readdirplus(cl, "/a", false, false, false, null, new ErrorValue(), null));
    ErrorValue ev = new ErrorValue();
    Check.eq("remove as an unreadable user", -1, vc.remove(cl, "/a/f", false, ev, u));
    Check.eq("remove as an unreadable user: error value", -1, ev.error);
    Check.eq("mkdirs as an unreadable user", -1,
        vc.mkdirs(cl, "/a/u", 0, 0755, false, 0, new ErrorValue(), false, false, u));
    ev = new ErrorValue();
    Check.eq("create as an unreadable user", 0L,
        vc.create(cl, "/a/u2", 0, 0644, true, false, false, (short) 1, 0, false, ev, u));
    Check.eq("create as an unreadable user: error value", -1, ev.error);
    Check.eq(
        "rename as an unreadable user", -1, vc.rename(cl, "/a/f", "/a/f2", new ErrorValue(), u));
    Check.eq("setattr as an unreadable user", -1,
        vc.setattr(cl, "/a/f", MODE_BIT, null, null, 0, 0, 0600, (short) 0, true, null, 0, false,
            new ErrorValue(), u));
    ev = new ErrorValue();
    vc.createSymlink(cl, "/a/f", "/a/l", false, 0, 0755, 0, ev, u);
    Check.eq("createSymlink as an unreadable user: error value", -1, ev.error);
    ev = new ErrorValue();
    Check.ok("getattr as an unreadable user", vc.getattr(cl, "/a/f", false, null, ev, u) == null);
    Check.eq("getattr as an unreadable user: the positive code", 1, ev.error);
    ev = new ErrorValue();
    Check.ok("open as an unreadable user", vc.open(cl, "/a/f", 0, ev, u) == null);
    Check.eq("open as an unreadable user: the positive code", 1, ev.error);
    Check.eq("nothing changed in /a", before,
        names(vc.readdirplus(cl, "/a", false, false, false, null, new ErrorValue(), null)));
  }

  static void fsStatus(boolean hostHasClass) {
    Object o = vc.getStatus(cl);
    if (!hostHasClass) {
      Check.ok("getStatus without a JNIFsStatus class: null", o == null);
      return;
    }
    JNIFsStatus s = (JNIFsStatus) o;
    Check.eq("capacity", 1L << 30, s.capacity);
    Check.eq("used", 0L, s.used);
    Check.eq("remaining", 1L << 30, s.remaining);
  }

  public static void main(String[] args) throws Exception {
    boolean noFs = args.length > 0 && args[0].equals("nofs");
    Check.load();
    try (TestCluster cluster = TestCluster.start("--cldbs", "1")) {
      tc = cluster;
      Check.eq("init", 0, VelkClient.init(0, null, false, false, 1, null, 0, 0, 0, 0, 0, 0, 0));
      vc = new VelkClient();
      cl = vc.OpenClient("velk.test", tc.cldbAddrs(), "velkfs://velk.test", false);
      Check.ok("client", cl != 0);
      fsStatus(!noFs);
      if (!noFs) {
        directories();
        creates();
        opens();
        attributes();
        renames();
        removes();
        links();
        listings();
        otherCluster();
        unreadableUser();
      }
    }
    Check.finish();
  }
}
