package jnitest;

import static jnitest.FileFixture.ROOT_FID;
import static jnitest.FileFixture.blanks;
import static jnitest.FileFixture.expected;
import static jnitest.FileFixture.page;

import com.velk.fs.jni.InodeAttributes;
import com.velk.fs.jni.JNIFileStatus;
import com.velk.fs.jni.Page;
import com.velk.fs.jni.VelkClient;
import java.util.Arrays;
import jnitest.FileFixture.ErrorValue;

/**
 * Runs of pages read as a stream with the intent to read on (so read ahead) while another process
 * changes the file under the window: the test cluster's file server cuts it, or read_peer (a C API
 * process of its own) writes over it. Each run is checked against the file as it stood when the
 * run began, within the two seconds the client keeps attributes: a getattr that finds the file
 * cut drops the window and the stream ends at the new end; bytes read ahead more than two seconds
 * before are read again.
 */
public final class ReadFreshTest {
  static final int PS = Page.PAGE_SIZE;
  static final int PAGES = 128;  // 1 MiB
  static final long SIZE = (long) PAGES * PS;

  static VelkClient vc = new VelkClient();
  static long clnt;

  public static void main(String[] args) throws Exception {
    Check.load();
    FileFixture.init(true);
    try (TestCluster tc = TestCluster.start("--cldbs", "1")) {
      clnt = vc.OpenClient("velk.test", tc.cldbAddrs(), null, false);
      Check.ok("client", clnt != 0);
      getattrFindsTheFileCut(tc);
      oldPiecesAreReadAgain(tc);
      vc.CloseClient(clnt);
    }
    Check.finish();
  }

  /** A 1 MiB file of the test bytes, written and closed. */
  static void writeTestBytes(String name) {
    ErrorValue ev = new ErrorValue();
    long w = vc.createFid(clnt, ROOT_FID, name, 0, 0755, 0, ev, null);
    Check.ok("createFid " + name + " (error " + ev.error + ")", w != 0);
    for (int i = 0; i < PAGES; i += 16) {
      Page[] p = new Page[16];
      for (int j = 0; j < 16; j++) p[j] = page(i + j, 0, PS);
      Check.eq("writeRPC of 16 pages", 0, VelkClient.writeRPC(clnt, w, p, 0, true, null));
      FileFixture.release(p);
    }
    Check.eq("closeFile of the writer", 0, VelkClient.closeFile(clnt, w));
  }

  static InodeAttributes open(String name) {
    ErrorValue ev = new ErrorValue();
    InodeAttributes a = (InodeAttributes) vc.open(clnt, "/" + name, 0, ev, null);
    Check.ok("open " + name + " (error " + ev.error + ")", a != null && a.filePtr != 0);
    Check.eq("its size", SIZE, a != null ? a.filesize : -1);
    return a;
  }

  static JNIFileStatus getattr(String name) {
    ErrorValue ev = new ErrorValue();
    JNIFileStatus st = vc.getattr(clnt, "/" + name, false, null, ev, null);
    Check.ok("getattr " + name + " (error " + ev.error + ")", st != null);
    return st;
  }

  static void sleepUntil(long ms) throws InterruptedException {
    for (long now; (now = System.currentTimeMillis()) < ms;) Thread.sleep(ms - now);
  }

  /** Run of 16 pages from page `first`: readRPC's result, and the bytes into *out. */
  static int run(long f, int first, byte[][] out) {
    Page[] r = blanks(first, 16);
    int got = VelkClient.readRPC(clnt, f, r, SIZE - 1, null, null, null, null, null, null);
    int n = got < 0 ? -got - 1 : got;
    out[0] = n > 0 && got != 0x7fffffff ? FileFixture.gather(r, n) : new byte[0];
    FileFixture.release(r);
    return got;
  }

  /**
   * The file's attributes are old, its window young, and its path is kept in the path cache by
   * getattr calls less than two seconds apart (so each getattr asks the inode's attributes); the
   * file server cuts the file. A getattr of the open file then asks the servers, finds it cut and
   * drops the window: the next run ends at the new end with the bytes the file still has. The
   * client keeps times in whole seconds, so the steps keep to a schedule from the start of a
   * second; a machine too slow for it runs the schedule again. The client's seconds come from a
   * coarse clock, a tick or two behind currentTimeMillis, so each step starts CLEAR_MS into its
   * second: an open in the first milliseconds of a second would date the attributes to the
   * second before, and the getattr a second later would already refresh them.
   */
  static void getattrFindsTheFileCut(TestCluster tc) throws Exception {
    for (int attempt = 0; attempt < 3; attempt++) {
      if (cutUnderAFreshPath(tc, "fresh-cut" + attempt)) return;
      System.out.println("  the schedule slipped; once more");
    }
    Check.ok("the schedule of the getattr test kept once in three tries", false);
  }

  /** How far into its second a step of the schedule starts. */
  static final long CLEAR_MS = 100;

  static boolean cutUnderAFreshPath(TestCluster tc, String name) throws Exception {
    writeTestBytes(name);
    long now;
    while ((now = System.currentTimeMillis()) % 1000 < CLEAR_MS || now % 1000 > 2 * CLEAR_MS) {
      Thread.sleep(5);
    }
    final long second = now / 1000 * 1000;
    InodeAttributes a = open(name);
    boolean onTime = System.currentTimeMillis() < second + 1000;
    for (int k = 1; k <= 2; k++) {
      sleepUntil(second + k * 1000 + CLEAR_MS);
      getattr(name);  // the attributes of the open are still fresh
      onTime &= System.currentTimeMillis() < second + 3000;
    }
    sleepUntil(second + 3300);
    byte[][] b = new byte[1][];
    Check.eq("the run that starts the window", 16 * PS, run(a.filePtr, 0, b));
    Check.ok("its bytes", Arrays.equals(expected(0, 16 * PS), b[0]));
    final long cut = 200000;
    Check.ok("the server cuts the file",
        tc.ok("fs0 size " + a.cid + "." + a.cinum + "." + a.uniq + " " + cut));
    onTime &= System.currentTimeMillis() < second + 4000;  // the path is still cached
    if (!onTime) {
      Check.eq("closeFile", 0, VelkClient.closeFile(clnt, a.filePtr));
      return false;
    }
    JNIFileStatus st = getattr(name);
    Check.eq("getattr of the open file: the new size", cut, st != null ? st.fileSize : -1);
    InodeAttributes ia = new InodeAttributes(0, 0, 0, 0, 0, false, 0);
    Check.eq("getAttrs of the open file: the new size", cut,
        VelkClient.getAttrs(clnt, a.filePtr, ia));
    int left = (int) (cut - 16 * PS);
    Check.eq("the next run ends at the new end", -left - 1, run(a.filePtr, 16, b));
    Check.ok("with the bytes the file has", Arrays.equals(expected(16 * PS, left), b[0]));
    Check.eq("a run past it", -1, run(a.filePtr, 32, b));
    Check.eq("closeFile", 0, VelkClient.closeFile(clnt, a.filePtr));
    return true;
  }

  /** Byte i of read_peer's pattern `seed`. */
  static byte peerByte(long i, long seed) {
    return (byte) (1 + Long.remainderUnsigned(i * 131 + (i >>> 8) * 7 + seed * 977, 251));
  }

  /**
   * read_peer writes over pages 16 to 31 after they were read ahead; two seconds later the stream
   * reads them again and gets what read_peer wrote.
   */
  static void oldPiecesAreReadAgain(TestCluster tc) throws Exception {
    writeTestBytes("fresh-aged");
    InodeAttributes a = open("fresh-aged");
    byte[][] b = new byte[1][];
    Check.eq("the run that starts the window", 16 * PS, run(a.filePtr, 0, b));
    long reads = FileFixture.calls(tc, "fs0", 122);
    for (int i = 0; i < 400 && FileFixture.calls(tc, "fs0", 122) < reads + 4; i++) {
      Thread.sleep(5);  // pieces of the window in
    }
    ProcessBuilder pb = new ProcessBuilder(System.getenv("VELK_READ_PEER"), "patch", "/fresh-aged",
        Long.toString(16L * PS), Long.toString(16L * PS), "2")
        .redirectError(ProcessBuilder.Redirect.INHERIT)
        .redirectOutput(ProcessBuilder.Redirect.INHERIT);
    pb.environment().put("VELK_HOME", tc.home().toString());
    Check.eq("read_peer writes pages 16 to 31", 0, pb.start().waitFor());
    Thread.sleep(2100);
    byte[] want = new byte[16 * PS];
    for (int i = 0; i < want.length; i++) want[i] = peerByte(16L * PS + i, 2);
    Check.eq("the next run", 16 * PS, run(a.filePtr, 16, b));
    Check.ok("reads what read_peer wrote, not the window's old bytes", Arrays.equals(want, b[0]));
    Check.eq("closeFile", 0, VelkClient.closeFile(clnt, a.filePtr));
  }
}
