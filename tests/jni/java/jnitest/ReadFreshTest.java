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
      aGrownFileShowsWithinTheFreshness(tc);
      aSizeTakenMidRewriteAges(tc);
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

  /** read_peer with these arguments, on the test cluster. */
  static void peer(TestCluster tc, String what, String... args) throws Exception {
    String[] cmd = new String[args.length + 1];
    cmd[0] = System.getenv("VELK_READ_PEER");
    System.arraycopy(args, 0, cmd, 1, args.length);
    ProcessBuilder pb = new ProcessBuilder(cmd)
        .redirectError(ProcessBuilder.Redirect.INHERIT)
        .redirectOutput(ProcessBuilder.Redirect.INHERIT);
    pb.environment().put("VELK_HOME", tc.home().toString());
    Check.eq(what, 0, pb.start().waitFor());
  }

  /** A run of 16 pages from page `first` that means to read no further (no read-ahead). */
  static int runAlone(long f, int first, byte[][] out) {
    Page[] r = blanks(first, 16);
    int got = VelkClient.readRPC(clnt, f, r, -1, null, null, null, null, null, null);
    int n = got < 0 ? -got - 1 : got;
    out[0] = n > 0 && got != 0x7fffffff ? FileFixture.gather(r, n) : new byte[0];
    FileFixture.release(r);
    return got;
  }

  static boolean peerBytes(byte[] got, long off, long seed) {
    for (int i = 0; i < got.length; i++) {
      if (got[i] != peerByte(off + i, seed)) return false;
    }
    return true;
  }

  /**
   * A reader at the end of a file that read_peer then writes longer: once the attributes are older
   * than their freshness, a run at the old end asks the servers' size and reads the new bytes.
   */
  static void aGrownFileShowsWithinTheFreshness(TestCluster tc) throws Exception {
    peer(tc, "read_peer makes the file", "rewrite", "/fresh-grown", Long.toString(SIZE), "1");
    InodeAttributes a = open("fresh-grown");
    byte[][] b = new byte[1][];
    Check.eq("the last run", 16 * PS, runAlone(a.filePtr, PAGES - 16, b));
    Check.eq("the end of the file", -1, runAlone(a.filePtr, PAGES, b));
    peer(tc, "read_peer writes it twice as long", "rewrite", "/fresh-grown",
        Long.toString(2 * SIZE), "1");
    Thread.sleep(2100);
    Check.eq("a run at the old end, the freshness later", 16 * PS, runAlone(a.filePtr, PAGES, b));
    Check.ok("reads the new bytes", peerBytes(b[0], SIZE, 1));
    Check.eq("closeFile", 0, VelkClient.closeFile(clnt, a.filePtr));
  }

  /**
   * A reader meets a chunk without storage while read_peer rewrites the file: the file server has
   * cut it to 0 (the rewrite's truncation) and read_peer has not written it yet, so the servers'
   * size for the hole is 0. Once read_peer has written the file and the freshness has passed, the
   * reader's runs read the new bytes: a size taken from the servers ages like any other attribute.
   */
  static void aSizeTakenMidRewriteAges(TestCluster tc) throws Exception {
    peer(tc, "read_peer makes the file", "rewrite", "/fresh-zero", Long.toString(SIZE), "1");
    InodeAttributes a = open("fresh-zero");
    byte[][] b = new byte[1][];
    Check.eq("the first run", 16 * PS, runAlone(a.filePtr, 0, b));
    Check.ok("its bytes", peerBytes(b[0], 0, 1));
    Thread.sleep(2100);  // the attributes are stale: a hole asks the servers' size
    Check.ok("the rewrite's truncation",
        tc.ok("fs0 size " + a.cid + "." + a.cinum + "." + a.uniq + " 0"));
    int got = runAlone(a.filePtr, 64, b);
    Check.ok("a run in a chunk the reader had not seen: the end, or bytes of the old file ("
            + got + ")",
        got == -1 || (got == 16 * PS && peerBytes(b[0], 64L * PS, 1)));
    peer(tc, "read_peer writes the file anew", "rewrite", "/fresh-zero", Long.toString(SIZE), "2");
    Thread.sleep(2100);
    Check.eq("a run at 0, the freshness after the rewrite", 16 * PS, runAlone(a.filePtr, 0, b));
    Check.ok("reads the new bytes", peerBytes(b[0], 0, 2));
    Check.eq("a run in the middle", 16 * PS, runAlone(a.filePtr, 64, b));
    Check.ok("reads the new bytes there too", peerBytes(b[0], 64L * PS, 2));
    Check.eq("closeFile", 0, VelkClient.closeFile(clnt, a.filePtr));
  }
}
