package jnitest;

import static jnitest.FileFixture.ROOT_FID;
import static jnitest.FileFixture.expected;
import static jnitest.FileFixture.page;

import com.velk.fs.jni.InodeAttributes;
import com.velk.fs.jni.Page;
import com.velk.fs.jni.VelkClient;
import java.util.ArrayList;
import java.util.List;
import jnitest.FileFixture.ErrorValue;

/** Files and directories named by fid, against a test cluster of three file servers. */
public final class FidTest {
  static VelkClient vc = new VelkClient();
  static long clnt;

  public static void main(String[] args) throws Exception {
    Check.load();
    FileFixture.init(false);
    try (TestCluster tc = TestCluster.start("--cldbs", "1", "--fileservers", "3")) {
      clnt = vc.OpenClient("velk.test", tc.cldbAddrs(), null, false);
      Check.ok("client", clnt != 0);
      servers(tc);
      createAndOpen();
      badArguments();
      remove();
      vc.CloseClient(clnt);
    }
    Check.finish();
  }

  static String mkdirs(String pfid, String dir) {
    ErrorValue ev = new ErrorValue();
    String fid = vc.mkdirsFid(clnt, pfid, dir, 0, 0755, false, 0, ev, null);
    Check.ok("mkdirsFid " + dir + " (error " + ev.error + ")", fid != null && ev.error == 0);
    return fid;
  }

  static String fidOf(InodeAttributes a) {
    return a.cid + "." + a.cinum + "." + a.uniq;
  }

  static void servers(TestCluster tc) throws Exception {
    // A data container of the root volume, on all three servers before anyone asked for it.
    Check.ok("three servers for container 2050", tc.ok("cldb servers 2050 0,1,2"));
    long[] s = VelkClient.getFidServers(clnt, 2050);
    Check.ok("getFidServers: three servers", s != null && s.length == 3);
    if (s != null) {
      List<Integer> ports = new ArrayList<>();
      for (long a : s) {
        Check.eq("server address: the IPv4 address above the port", tc.fsIp(), a >>> 32);
        Check.eq("nothing between address and port", 0L, (a >>> 16) & 0xffff);
        ports.add((int) (a & 0xffff));
      }
      ports.sort(null);
      List<Integer> want = new ArrayList<>(tc.fsPorts());
      want.sort(null);
      Check.eq("the servers' ports", want, ports);
    }
    Check.eq("a container the CLDB does not know", null, VelkClient.getFidServers(clnt, 999999));
  }

  static void createAndOpen() {
    String top = mkdirs(ROOT_FID, "fidtest");
    Check.eq("mkdirsFid of an existing path gives the same fid", top,
        mkdirs(ROOT_FID, "fidtest/"));

    ErrorValue ev = new ErrorValue();
    long c = vc.createFid(clnt, top, "a/b/c", 0, 0755, 0, ev, null);
    Check.ok("createFid a/b/c (error " + ev.error + ")", c != 0 && ev.error == 0);
    String b = mkdirs(top, "a/b");
    Check.ok("the directories a and b were made", b != null && !b.equals(top));

    Page[] w = {page(0, 0, Page.PAGE_SIZE), page(1, 0, 300)};
    Check.eq("write through the created file", 0, VelkClient.writeRPC(clnt, c, w, 0, true, null));
    FileFixture.release(w);
    InodeAttributes created = new InodeAttributes(0, 0, 0, 0, 0, false, 0);
    Check.eq("its size", 8492L, VelkClient.getAttrs(clnt, c, created));
    Check.eq("closeFile", 0, VelkClient.closeFile(clnt, c));

    ErrorValue again = new ErrorValue();
    Check.eq("createFid of an existing file", 0L,
        vc.createFid(clnt, top, "a/b/c", 0, 0755, 0, again, null));
    Check.eq("... reports that it exists", 17, again.error);

    ErrorValue dirs = new ErrorValue();
    Check.eq("createFid of directories only", 0L,
        vc.createFid(clnt, top, "x/y/", 0, 0755, 0, dirs, null));
    Check.eq("... made them without error", 0, dirs.error);
    Check.ok("... x/y is there", mkdirs(top, "x/y") != null);
    ErrorValue twice = new ErrorValue();
    vc.createFid(clnt, top, "x/y/", 0, 0755, 0, twice, null);
    Check.eq("createFid of directories that exist", 17, twice.error);

    // A file in the way of a directory path is no directory.
    ErrorValue through = new ErrorValue();
    Check.eq("mkdirsFid through a file", null,
        vc.mkdirsFid(clnt, top, "a/b/c/d", 0, 0755, false, 0, through, null));
    Check.eq("... fails with 17", 17, through.error);
    ErrorValue under = new ErrorValue();
    Check.eq("createFid under a file", 0L,
        vc.createFid(clnt, top, "a/b/c/d", 0, 0755, 0, under, null));
    Check.ok("... fails", under.error != 0);

    ErrorValue ev2 = new ErrorValue();
    long[] ips = {};
    InodeAttributes opened = (InodeAttributes) vc.openFid(clnt, b, "c", ips, ev2, null);
    Check.ok("openFid of b/c", opened != null && opened.filePtr != 0);
    if (opened != null) {
      Check.eq("openFid: the created file", fidOf(created), fidOf(opened));
      Check.eq("openFid: its size", 8492L, opened.filesize);
      Check.eq("closeFile of the opened file", 0, VelkClient.closeFile(clnt, opened.filePtr));
    }
    ErrorValue missing = new ErrorValue();
    Check.eq("openFid of a missing name", null, vc.openFid(clnt, b, "nope", null, missing, null));
    Check.eq("... 2", 2, missing.error);
    ErrorValue dir = new ErrorValue();
    Check.eq("openFid of a directory", null, vc.openFid(clnt, top, "a", null, dir, null));
    Check.eq("... 22", 22, dir.error);

    // Opened from its fid and the size the caller knows, without asking the server.
    ErrorValue ev3 = new ErrorValue();
    InodeAttributes byFid =
        (InodeAttributes) vc.openFidWithParams(clnt, fidOf(created), null, 0, 8492, ev3, null);
    Check.ok("openFidWithParams", byFid != null && byFid.filePtr != 0);
    if (byFid != null) {
      Check.eq("openFidWithParams: the size given", 8492L, byFid.filesize);
      Page[] r = FileFixture.blanks(0, 2);
      Check.eq("read through it", -8493,
          VelkClient.readRPC(clnt, byFid.filePtr, r, 0, null, null, null, null, null, null));
      Check.eq("the bytes written", expected(0, 8492), FileFixture.gather(r, 8492));
      FileFixture.release(r);
      Check.eq("closeFile", 0, VelkClient.closeFile(clnt, byFid.filePtr));
    }
  }

  static void badArguments() {
    // {what, pfid, name}: a null or empty fid or name, a fid that does not parse.
    String[][] cases = {
        {"null fid", null, "n"}, {"empty fid", "", "n"}, {"fid 1.2", "1.2", "n"},
        {"null name", ROOT_FID, null}, {"empty name", ROOT_FID, ""},
    };
    for (String[] c : cases) {
      ErrorValue e1 = new ErrorValue();
      Check.eq("openFid, " + c[0], null, vc.openFid(clnt, c[1], c[2], null, e1, null));
      Check.eq("openFid, " + c[0] + ": 22", 22, e1.error);
      ErrorValue e2 = new ErrorValue();
      Check.eq("createFid, " + c[0], 0L, vc.createFid(clnt, c[1], c[2], 0, 0755, 0, e2, null));
      Check.eq("createFid, " + c[0] + ": 22", 22, e2.error);
      ErrorValue e3 = new ErrorValue();
      Check.eq("mkdirsFid, " + c[0], null,
          vc.mkdirsFid(clnt, c[1], c[2], 0, 0755, false, 0, e3, null));
      Check.eq("mkdirsFid, " + c[0] + ": 22", 22, e3.error);
      if (c[2] != null) {  // a null name is allowed for removeFid
        ErrorValue e4 = new ErrorValue();
        Check.eq("removeFid, " + c[0], 22, vc.removeFid(clnt, c[1], c[2], e4, null));
        Check.eq("removeFid, " + c[0] + ": 22", 22, e4.error);
      }
      if (c[2] != null && !c[2].isEmpty()) {
        ErrorValue e5 = new ErrorValue();
        Check.eq("openFidWithParams, " + c[0], null,
            vc.openFidWithParams(clnt, c[1], null, 0, 0, e5, null));
        Check.eq("openFidWithParams, " + c[0] + ": 22", 22, e5.error);
      }
    }
    ErrorValue slash = new ErrorValue();
    Check.eq("createFid of no name but slashes", 0L,
        vc.createFid(clnt, ROOT_FID, "//", 0, 0755, 0, slash, null));
    Check.eq("... 22", 22, slash.error);
  }

  static void remove() {
    String top = mkdirs(ROOT_FID, "fidrm");
    String e = mkdirs(top, "e");
    ErrorValue ev = new ErrorValue();
    long f = vc.createFid(clnt, e, "g/h", 0, 0755, 0, ev, null);
    Check.ok("createFid e/g/h", f != 0);
    VelkClient.closeFile(clnt, f);
    String g = mkdirs(e, "g");
    f = vc.createFid(clnt, e, "f1", 0, 0755, 0, ev, null);
    VelkClient.closeFile(clnt, f);

    // No name: the directory's contents go, the directory stays.
    Check.eq("removeFid of e's contents", 0, vc.removeFid(clnt, e, null, ev, null));
    Check.eq("e itself stays", e, mkdirs(top, "e"));
    ErrorValue gone = new ErrorValue();
    Check.eq("f1 is gone", null, vc.openFid(clnt, e, "f1", null, gone, null));
    Check.eq("... 2", 2, gone.error);
    Check.ok("g is gone: made anew with another fid", !g.equals(mkdirs(e, "g")));

    Check.eq("removeFid of e", 0, vc.removeFid(clnt, top, "e", ev, null));
    ErrorValue noE = new ErrorValue();
    Check.eq("removeFid of a missing name", 2, vc.removeFid(clnt, top, "e", noE, null));
    Check.eq("... 2", 2, noE.error);
    Check.ok("e made anew has another fid", !e.equals(mkdirs(top, "e")));
  }
}
