package jnitest;

import com.velk.fs.jni.InodeAttributes;

/** The routines under the natives: error values, InodeAttributes and the name caches. */
public final class ProbeTest {
  /** An error value with only the error code. */
  public static class ErrorBase {
    public int error;
  }

  /** The full error value. */
  public static class ErrorValue extends ErrorBase {
    public long fileptr = -1;
    public String fid;
    public String trailpath;
  }

  static void errorValues() {
    // Fields the object lacks are skipped, without an exception left behind.
    ErrorBase base = new ErrorBase();
    Probe.fillError(2, base, "rest", 1, 2, 3, true);
    Check.eq("error of an object without fid and trailpath", 2, base.error);

    Object[][] cases = {
        // error, trail, withFid, expected error, fid, trailpath
        {0, null, true, 0, "2049.16.2", null},
        {136, "", false, 136, null, null},
        {136, "/a/b", true, 136, "1.16.2", "/a/b"},
        {2, "/a/b", false, 2, null, null},
        {0, null, false, 0, null, null},
        {13, null, true, 13, "4294967295.1.1", null},
    };
    for (Object[] c : cases) {
      ErrorValue v = new ErrorValue();
      boolean big = "4294967295.1.1".equals(c[4]);
      int cid = "2049.16.2".equals(c[4]) ? 2049 : big ? -1 : 1;
      int uniq = big ? 1 : 2;
      int cinum = big ? 1 : 16;
      Probe.fillError((Integer) c[0], v, (String) c[1], cid, cinum, uniq, (Boolean) c[2]);
      String what = "error " + c[0] + " trail " + c[1] + " fid " + c[2];
      Check.eq(what + ": error", c[3], v.error);
      Check.eq(what + ": fid", c[4], v.fid);
      Check.eq(what + ": trailpath", c[5], v.trailpath);
      Check.eq(what + ": fileptr untouched", -1L, v.fileptr);
    }
    Probe.fillError(5, null, "x", 1, 1, 1, true);  // no object: nothing to write
  }

  static void inodeAttributes() {
    Check.eq("cache classes", 0, Probe.cacheClasses());
    Check.ok("null inode", Probe.inodeAttr(0, 0, 0, 0, 0, false, null) == null);
    InodeAttributes a = (InodeAttributes) Probe.inodeAttr(2049, 32, 65538, 1L << 33,
        256L << 20, true, "/f");
    Check.eq("cid", 2049, a.cid);
    Check.eq("cinum", 32, a.cinum);
    Check.eq("uniq", 65538, a.uniq);
    Check.eq("file size", 1L << 33, a.filesize);
    Check.eq("chunk size", 256L << 20, a.chunksize);
    Check.ok("compress", a.compress);
    Check.ok("inode address", a.filePtr != 0);
  }

  static void names() throws Exception {
    Check.eq("root before the caches exist", "root", Probe.userName(0));
    Probe.makeNameTables();
    Check.eq("root", "root", Probe.userName(0));
    Check.eq("root again, from the cache", "root", Probe.userName(0));
    Check.eq("group root", "root", Probe.groupName(0));
    Check.eq("uid without an entry", "100000000", Probe.userName(100000000));
    Check.eq("gid without an entry", "100000001", Probe.groupName(100000001));
    Check.eq("negative uid without an entry", "-5", Probe.userName(-5));
  }

  /** A user-info object whose methods may throw. */
  public static class ThrowingUser extends com.velk.fs.jni.VelkUserInfo {
    public ThrowingUser() {
      super("x", true, 1, null);
    }

    @Override
    public int GetUserID() {
      throw new IllegalStateException("no uid");
    }
  }

  static void threadUsers() throws Exception {
    // First: method ids are kept from the first class that has them.
    Check.eq("an object without the methods", -1, Probe.setThreadUser("not a user", false, true));
    int me = Integer.parseInt(Check.run("id", "-u").get(0).trim());
    com.velk.fs.jni.VelkUserInfo other =
        new com.velk.fs.jni.VelkUserInfo("bob", true, 4321, new int[] {7, 8});
    Check.eq("impersonated user, impersonation on", 0, Probe.setThreadUser(other, false, true));
    Check.eq("thread user", new int[] {4321, 7, 8}, Probe.threadUser());
    Check.eq("impersonated user without groups", 0,
        Probe.setThreadUser(new com.velk.fs.jni.VelkUserInfo("bob", true, 4322, null), false, true));
    Check.eq("thread user without groups", new int[] {4322}, Probe.threadUser());
    Check.eq("impersonation off gives the process user", 0, Probe.setThreadUser(other, false, false));
    int[] u = Probe.threadUser();
    Check.ok("process user", u != null && u[0] == me);
    Check.eq("not impersonated", 0,
        Probe.setThreadUser(new com.velk.fs.jni.VelkUserInfo("bob", false, 4321, null), true, true));
    u = Probe.threadUser();
    Check.ok("not impersonated: process user", u != null && u[0] == me);
    Check.eq("null user info", 0, Probe.setThreadUser(null, true, true));
    Check.eq("a user-info method that throws", -1,
        Probe.setThreadUser(new ThrowingUser(), false, true));
  }

  public static void main(String[] args) throws Exception {
    System.loadLibrary("velkjniprobe");
    threadUsers();
    errorValues();
    inodeAttributes();
    names();
    Check.finish();
  }
}
