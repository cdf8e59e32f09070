package jnitest;

import static jnitest.FileFixture.ROOT_FID;
import static jnitest.FileFixture.blank;
import static jnitest.FileFixture.blanks;
import static jnitest.FileFixture.expected;
import static jnitest.FileFixture.page;

import com.velk.fs.jni.InodeAttributes;
import com.velk.fs.jni.Page;
import com.velk.fs.jni.VelkClient;
import com.velk.fs.jni.VelkUserInfo;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import jnitest.FileFixture.ErrorValue;
import jnitest.FileFixture.SecondaryFid;

/**
 * Page memory, and file data written and read through runs of pages: what readRPC returns is
 * compared with the bytes written, and with the file as the C API reads it in another process.
 *
 * <pre>
 *   FileDataTest          pages, then the file natives against a test cluster
 *   FileDataTest nopool   pages of a process without a shared-memory pool
 *   FileDataTest impersonate CLDB...   (run by the first form in a JVM of its own) writes as
 *                         another user, in a process allowed to act for others
 * </pre>
 */
public final class FileDataTest {
  static final int PS = Page.PAGE_SIZE;
  static final int FAILED = 0x7fffffff;
  static final int CHUNK_SIZE_BIT = 128;

  static VelkClient vc = new VelkClient();
  static long clnt;

  public static void main(String[] args) throws Exception {
    Check.load();
    if (args.length > 0 && args[0].equals("nopool")) {
      FileFixture.init(false);
      Page p = new Page(0);
      Check.ok("no shared-memory pool: allocateByteBuf fails", p.allocateByteBuf(PS, true) != 0);
      Check.ok("no shared-memory pool: no buffer", p.bbuf == null);
      Check.eq("heap pages still come", 0, p.allocateByteBuf(PS, false));
      Check.eq("and go back", 0, p.releaseMemory(p.bbuf, false));
      Check.finish();
      return;
    }
    if (args.length > 0 && args[0].equals("impersonate")) {
      FileFixture.init(false);
      long[] cldb = new long[args.length - 1];
      for (int i = 1; i < args.length; i++) cldb[i - 1] = Long.parseLong(args[i]);
      clnt = vc.OpenClient("velk.test", cldb, null, false);
      Check.ok("client", clnt != 0);
      writeAsAnother();
      vc.CloseClient(clnt);
      Check.finish();
      return;
    }
    FileFixture.init(true);
    pages();
    try (TestCluster tc = TestCluster.start("--cldbs", "1")) {
      clnt = vc.OpenClient("velk.test", tc.cldbAddrs(), null, false);
      Check.ok("client", clnt != 0);
      roundTrip(tc);
      readByName(tc);
      endOfFile();
      readAhead(tc);
      badPages();
      flushAdviseAndErrors(tc);
      impersonation(tc);
      Check.eq("ZooKeeper connect string from the CLDB", "127.0.0.2:5181",
          VelkClient.getZkConnectString(clnt, false));
      Check.eq("the kept ZooKeeper connect string", "127.0.0.2:5181",
          VelkClient.getZkConnectString(clnt, true));
      vc.CloseClient(clnt);
    }
    Check.finish();
  }

  /** The Page natives over both pools. */
  static void pages() {
    Page heap = new Page(0);
    Check.eq("heap page", 0, heap.allocateByteBuf(PS, false));
    Check.ok("a direct buffer of a page", heap.bbuf != null && heap.bbuf.isDirect()
        && heap.bbuf.capacity() == PS);
    ByteBuffer first = heap.bbuf;
    Check.eq("a page that has a buffer keeps it", 0, heap.allocateByteBuf(100, true));
    Check.ok("the same buffer", heap.bbuf == first);

    Page shm = new Page(1);
    Check.eq("shared-memory page", 0, shm.allocateByteBuf(4096, true));
    Check.ok("a buffer of the size asked", shm.bbuf != null && shm.bbuf.capacity() == 4096);
    shm.bbuf.put(4095, (byte) 7);

    for (int size : new int[] {-1, PS + 1}) {
      Page p = new Page(2);
      Check.ok("size " + size + " refused", p.allocateByteBuf(size, false) != 0);
      Check.ok("size " + size + ": no buffer", p.bbuf == null);
    }

    Check.eq("releaseMemory of no buffer", 0, heap.releaseMemory(null, false));
    Check.eq("releaseMemory of a heap page", 0, heap.releaseMemory(heap.bbuf, false));
    Check.ok("a page given back twice is refused", heap.releaseMemory(first, false) != 0);
    Check.ok("memory the natives did not give is refused",
        heap.releaseMemory(ByteBuffer.allocateDirect(PS), false) != 0);
    // The page goes back to its own pool whatever the caller names.
    Check.eq("a shared-memory page named a heap page", 0, shm.releaseMemory(shm.bbuf, false));
    Check.ok("decompress is not supported", new Page(3).decompress() < 0);
  }

  static InodeAttributes attrs() {
    return new InodeAttributes(0, 0, 0, 0, 0, false, 0);
  }

  static long create(String name, ErrorValue ev) {
    long f = vc.createFid(clnt, ROOT_FID, name, 0, 0755, 0, ev, null);
    Check.ok("createFid " + name + " (error " + ev.error + ")", f != 0);
    return f;
  }

  /** 41 full pages and a piece of page 41 from offset 100: writes of 16, 16, 9 and 1 pages. */
  static final long BIG_SIZE = 41L * PS + 600;

  static Page[] bigFilePages() {
    Page[] w = new Page[42];
    for (int i = 0; i < 41; i++) w[i] = page(i, 0, PS);
    w[41] = page(41, 100, 500);
    return w;
  }

  static byte[] bigFileBytes() {
    byte[] b = expected(0, (int) BIG_SIZE);
    Arrays.fill(b, 41 * PS, 41 * PS + 100, (byte) 0);  // the hole before page 41's piece
    return b;
  }

  static void roundTrip(TestCluster tc) throws Exception {
    ErrorValue ev = new ErrorValue();
    long f = create("jdata/round/big", ev);
    Page[] w = bigFilePages();
    Check.eq("writeRPC with flush", 0, VelkClient.writeRPC(clnt, f, w, 0, true, null));
    FileFixture.release(w);

    InodeAttributes ia = attrs();
    Check.eq("getAttrs: the size written", BIG_SIZE, VelkClient.getAttrs(clnt, f, ia));
    Check.eq("getAttrs: the handle", f, ia.filePtr);
    Check.ok("getAttrs: the fid", ia.cid != 0 && ia.cinum != 0);
    Check.eq("getAttrs of no file", -1L, VelkClient.getAttrs(clnt, 0, ia));
    Check.eq("getAttrs into no object", -1L, VelkClient.getAttrs(clnt, f, null));

    // The whole file through one array: runs of 64 pages, the end of the file in the second.
    Page[] r = blanks(0, 70);
    SecondaryFid sf = new SecondaryFid();
    int got = VelkClient.readRPC(clnt, f, r, BIG_SIZE, sf, null, null, null, null, null);
    Check.eq("readRPC of the whole file: its size, complemented", (int) -BIG_SIZE - 1, got);
    Check.eq("readRPC: the bytes written", bigFileBytes(), FileFixture.gather(r, (int) BIG_SIZE));
    Check.ok("the reader's chunk fid hint is filled", sf.offset != -1 && sf.cid != 0);
    FileFixture.release(r);

    Check.eq("the C API reads the same bytes", bigFileBytes(),
        FileFixture.readThroughCApi(tc, "/jdata/round/big"));

    // Pages that are not adjacent in the file: each its own run.
    Page[] scattered = {blank(3, 0, PS), blank(10, 0, 100), blank(2, 200, PS - 200),
        blank(5, 0, 100), blank(5, 100, PS - 100)};
    got = VelkClient.readRPC(clnt, f, scattered, 0, null, null, null, null, null, null);
    Check.eq("scattered pages: their bytes", 3 * PS + 100 - 200, got);
    for (Page p : scattered) {
      Check.eq("scattered page " + p.pageId + " from " + p.validStart,
          expected(p.pageId * PS + p.validStart, p.validLen), FileFixture.valid(p));
    }
    FileFixture.release(scattered);

    // A run that comes back short ends the read; later pages stay as they were.
    Page[] tail = {blank(40, 0, PS), blank(41, 0, PS), blank(0, 0, PS)};
    got = VelkClient.readRPC(clnt, f, tail, 0, null, null, null, null, null, null);
    Check.eq("a short run: the complemented total", -(PS + 600) - 1, got);
    Check.ok("the page after the short run is not read", FileFixture.untouched(tail[2]));
    FileFixture.release(tail);

    // A null element ends the read.
    Page[] stop = {blank(0, 0, PS), null, blank(1, 0, PS)};
    Check.eq("pages up to a null one", PS,
        VelkClient.readRPC(clnt, f, stop, 0, null, null, null, null, null, null));
    Check.ok("the page after the null one is not read", FileFixture.untouched(stop[2]));
    FileFixture.release(stop);

    Check.eq("readRPC of no pages", 0,
        VelkClient.readRPC(clnt, f, new Page[0], 0, null, null, null, null, null, null));
    Check.eq("readRPC with a null first page", 0,
        VelkClient.readRPC(clnt, f, new Page[] {null}, 0, null, null, null, null, null, null));

    // The same file read by name under its directory's fid: the first run goes by name (in the
    // primary fid), the later ones through the file it opened, which comes back.
    String dirFid = vc.mkdirsFid(clnt, ROOT_FID, "jdata/round", 0, 0755, false, 0, ev, null);
    Check.ok("the directory's fid", dirFid != null);
    long[] ips = {(tc.fsIp() << 32) | tc.fsPorts().get(0)};
    ErrorValue byName = new ErrorValue();
    InodeAttributes named = attrs();
    Page[] one = {blank(0, 0, PS), blank(1, 0, PS), blank(40, 0, PS), blank(41, 0, PS)};
    got = VelkClient.readRPC(clnt, 0, one, 0, null, dirFid, ips, "big", byName, named);
    Check.eq("read by name", -(3 * PS + 600) - 1, got);
    Check.eq("read by name: the bytes", expected(0, 2 * PS),
        FileFixture.gather(one, 2 * PS));
    Check.eq("read by name: the bytes of the later run", expected(40L * PS, PS),
        FileFixture.valid(one[2]));
    Check.ok("read by name: the opened file in fileptr", byName.fileptr != 0);
    Check.eq("read by name: the same file in the attributes", byName.fileptr, named.filePtr);
    Check.eq("read by name: the file's size", BIG_SIZE, named.filesize);
    Check.eq("read by name: its fid", ia.uniq, named.uniq);
    Check.eq("the file opened by name closes", 0, VelkClient.closeFile(clnt, byName.fileptr));
    Check.eq("a parent fid that does not parse reads nothing", 0,
        VelkClient.readRPC(clnt, 0, one, 0, null, "12.5", null, "big", null, null));
    Check.eq("a read by name of a missing file fails", FAILED,
        VelkClient.readRPC(clnt, 0, one, 0, null, dirFid, null, "nothing", null, null));
    FileFixture.release(one);

    Check.eq("closeFile", 0, VelkClient.closeFile(clnt, f));
  }

  /** Requests of each kind the file server fs0 answered: reads, writes, chunk maps, getattrs. */
  static long[] requests(TestCluster tc) throws Exception {
    return new long[] {FileFixture.calls(tc, "fs0", 22) + FileFixture.calls(tc, "fs0", 122),
        FileFixture.calls(tc, "fs0", 23) + FileFixture.calls(tc, "fs0", 123),
        FileFixture.calls(tc, "fs0", 6), FileFixture.calls(tc, "fs0", 1)};
  }

  static String since(long[] before, long[] after) {
    return "reads " + (after[0] - before[0]) + ", writes " + (after[1] - before[1])
        + ", chunk maps " + (after[2] - before[2]) + ", getattrs " + (after[3] - before[3]);
  }

  /**
   * A file read by name under its directory's fid, at any offset: the primary fid's bytes below
   * 64 KiB, chunk 0 from there, later chunks, the end of the file; and a page that this process
   * holds buffered through a handle of the same file is read, not the server's older bytes.
   */
  static void readByName(TestCluster tc) throws Exception {
    final int chunk = 256 << 10;
    ErrorValue ev = new ErrorValue();
    String dirFid = vc.mkdirsFid(clnt, ROOT_FID, "jdata/named", 0, 0755, false, 0, ev, null);
    Check.ok("the directory's fid", dirFid != null);
    long f = vc.createFid(clnt, dirFid, "f", CHUNK_SIZE_BIT, 0644, chunk, ev, null);
    Check.ok("createFid with 256 KiB chunks (error " + ev.error + ")", f != 0);
    final int pages = 75;
    final long size = (long) pages * PS + 300;  // primary fid, chunks 0, 1 and 2
    for (int i = 0; i <= pages; i += 16) {
      Page[] w = new Page[Math.min(16, pages + 1 - i)];
      for (int j = 0; j < w.length; j++) w[j] = page(i + j, 0, i + j == pages ? 300 : PS);
      Check.eq("writeRPC at page " + i, 0, VelkClient.writeRPC(clnt, f, w, 0, true, null));
      FileFixture.release(w);
    }
    InodeAttributes ia = attrs();
    Check.eq("the file's size", size, VelkClient.getAttrs(clnt, f, ia));
    Check.eq("its chunk size", (long) chunk, ia.chunksize);
    Check.eq("closeFile", 0, VelkClient.closeFile(clnt, f));
    long[] ips = {(tc.fsIp() << 32) | tc.fsPorts().get(0)};

    // {first page, pages, reads}; each read by name with no handle of the file open: one read by
    // name at the file offset, whatever chunks the range lies in.
    int[][] cases = {{0, 4, 1}, {6, 4, 1}, {8, 4, 1}, {20, 16, 1}, {30, 4, 1}, {40, 4, 1},
        {72, 8, 1}, {76, 2, 1}, {0, 64, 1}, {4, 64, 1}};
    for (int[] c : cases) {
      String what = "read by name of " + c[1] + " pages from page " + c[0];
      long off = (long) c[0] * PS;
      int len = (int) Math.max(0, Math.min((long) c[1] * PS, size - off));
      int want = len < c[1] * PS ? -len - 1 : len;
      Page[] r = blanks(c[0], c[1]);
      ErrorValue byName = new ErrorValue();
      InodeAttributes named = attrs();
      long[] before = requests(tc);
      int got = VelkClient.readRPC(clnt, 0, r, size - 1, null, dirFid, ips, "f", byName, named);
      long[] after = requests(tc);
      System.out.println(what + ": " + since(before, after));
      Check.eq(what, want, got);
      Check.eq(what + ": the reads", (long) c[2], after[0] - before[0]);
      Check.eq(what + ": the bytes", expected(off, len), FileFixture.gather(r, len));
      Check.eq(what + ": the file's size", size, named.filesize);
      Check.ok(what + ": the opened file", byName.fileptr != 0 && byName.fileptr == named.filePtr);
      if (byName.fileptr != 0) VelkClient.closeFile(clnt, byName.fileptr);
      FileFixture.release(r);
    }

    // A page written through a handle of the file, whose write the server holds back a second:
    // the read by name that follows sees it, in the primary fid, in chunk 0 and in chunk 1. The
    // range is read again through the handle's file once its writes are done.
    Object o = vc.openFid(clnt, dirFid, "f", ips, ev, null);
    Check.ok("openFid (error " + ev.error + ")", o instanceof InodeAttributes);
    long h = ((InodeAttributes) o).filePtr;
    byte[] file = expected(0, (int) size);
    // {page written, first page read, pages, reads}
    for (int[] c : new int[][] {{2, 2, 1, 2}, {10, 9, 2, 2}, {45, 45, 1, 2}, {3, 0, 64, 6}}) {
      String what = "read by name after a write through a handle at page " + c[0] + ": " + c[2]
          + " from page " + c[1];
      Check.ok("writes held back",
          tc.ok("fs0 fault 123 delay 1000 times 1") && tc.ok("fs0 fault 23 delay 1000 times 1"));
      Page w = blank(c[0], 0, PS);
      for (int k = 0; k < PS; k++) w.bbuf.put(k, (byte) ('A' + c[0] % 26));
      Check.eq("a page written at page " + c[0], 0,
          VelkClient.writeRPC(clnt, h, new Page[] {w}, 0, false, null));
      Arrays.fill(file, c[0] * PS, (c[0] + 1) * PS, (byte) ('A' + c[0] % 26));
      FileFixture.release(w);
      Page[] r = blanks(c[1], c[2]);
      ErrorValue byName = new ErrorValue();
      long[] before = requests(tc);
      int got = VelkClient.readRPC(clnt, 0, r, size - 1, null, dirFid, ips, "f", byName, null);
      long[] after = requests(tc);
      System.out.println(what + ": " + since(before, after));
      Check.ok("faults cleared", tc.ok("fs0 clear"));
      Check.eq(what, c[2] * PS, got);
      Check.eq(what + ": the reads", (long) c[3], after[0] - before[0]);
      Check.eq(what + ": the bytes", Arrays.copyOfRange(file, c[1] * PS, (c[1] + c[2]) * PS),
          FileFixture.gather(r, c[2] * PS));
      Check.eq(what + ": the handle's file", h, byName.fileptr);
      if (byName.fileptr != 0) VelkClient.closeFile(clnt, byName.fileptr);
      FileFixture.release(r);
    }
    Check.eq("closeFile of the handle", 0, VelkClient.closeFile(clnt, h));
  }

  /**
   * Runs of pages read as a stream with the intent to read on (intendReadTillOffset past the run)
   * are read ahead: every byte is asked of the server once, a write into the window is seen by the
   * next run, and the stream ends at the end of the file.
   */
  static void readAhead(TestCluster tc) throws Exception {
    ErrorValue ev = new ErrorValue();
    long f = create("jdata/ahead", ev);
    final int pages = 200;
    final long size = (long) pages * PS - 3000;
    for (int i = 0; i < pages; i += 16) {
      Page[] w = new Page[Math.min(16, pages - i)];
      for (int j = 0; j < w.length; j++) {
        w[j] = page(i + j, 0, i + j == pages - 1 ? PS - 3000 : PS);
      }
      Check.eq("writeRPC of 16 pages", 0, VelkClient.writeRPC(clnt, f, w, 0, true, null));
      FileFixture.release(w);
    }
    byte[] want = expected(0, (int) size);
    long before = FileFixture.calls(tc, "fs0", 122);
    boolean same = true;
    for (int i = 0; i < pages; i += 16) {
      if (i == 48) {
        // A write into the window (pages 64 to 70 were read ahead by now).
        Page p = blank(66, 0, PS);
        for (int k = 0; k < PS; k++) p.bbuf.put(k, (byte) 'W');
        Check.eq("writeRPC into the window", 0,
            VelkClient.writeRPC(clnt, f, new Page[] {p}, 0, false, null));
        FileFixture.release(p);
        Arrays.fill(want, 66 * PS, 67 * PS, (byte) 'W');
      }
      int n = Math.min(16, pages - i);
      Page[] r = blanks(i, n);
      int got = VelkClient.readRPC(clnt, f, r, size - 1, null, null, null, null, null, null);
      int len = (int) Math.min((long) n * PS, size - (long) i * PS);
      Check.eq("a run of the stream at page " + i, i + n < pages ? len : -len - 1, got);
      same &= Arrays.equals(Arrays.copyOfRange(want, i * PS, i * PS + len),
          FileFixture.gather(r, len));
      FileFixture.release(r);
    }
    Check.ok("the stream read the file's bytes, the write's among them", same);
    long reads = FileFixture.calls(tc, "fs0", 122) - before;
    Check.ok("each piece asked for about once (" + reads + " reads)", reads >= 13 && reads <= 24);

    // A run that does not continue the stream reads no further; the next one does, and the
    // window's reads fail: the run read at once is good, the run that needs the window fails.
    Page[] a = blanks(8, 8);
    Check.eq("a run away from the stream", 8 * PS,
        VelkClient.readRPC(clnt, f, a, size - 1, null, null, null, null, null, null));
    FileFixture.release(a);
    Check.ok("reads after the first fail", tc.ok("fs0 fault 122 status 13 skip 1"));
    Page[] b = blanks(16, 16);
    Check.eq("the run that starts the window", 16 * PS,
        VelkClient.readRPC(clnt, f, b, size - 1, null, null, null, null, null, null));
    Check.eq("its bytes", Arrays.copyOfRange(want, 16 * PS, 32 * PS),
        FileFixture.gather(b, 16 * PS));
    FileFixture.release(b);
    Page[] c = blanks(32, 16);
    Check.eq("the run that needs the window fails", FAILED,
        VelkClient.readRPC(clnt, f, c, size - 1, null, null, null, null, null, null));
    Check.ok("faults cleared", tc.ok("fs0 clear"));
    Check.eq("the same run again", 16 * PS,
        VelkClient.readRPC(clnt, f, c, size - 1, null, null, null, null, null, null));
    Check.eq("its bytes", Arrays.copyOfRange(want, 32 * PS, 48 * PS),
        FileFixture.gather(c, 16 * PS));
    FileFixture.release(c);
    Check.eq("closeFile", 0, VelkClient.closeFile(clnt, f));
  }

  static void endOfFile() {
    ErrorValue ev = new ErrorValue();
    long f = create("jdata/eof", ev);
    Page[] w = {page(0, 0, 5000)};
    Check.eq("writeRPC of 5000 bytes", 0, VelkClient.writeRPC(clnt, f, w, 0, true, null));
    FileFixture.release(w);
    Page[] r = blanks(0, 2);
    Check.eq("5000 bytes and the end of the file", -5001,
        VelkClient.readRPC(clnt, f, r, 0, null, null, null, null, null, null));
    Check.eq("those bytes", expected(0, 5000), FileFixture.gather(r, 5000));
    FileFixture.release(r);
    Page[] past = blanks(7, 1);
    Check.eq("no bytes and the end of the file", -1,
        VelkClient.readRPC(clnt, f, past, 0, null, null, null, null, null, null));
    FileFixture.release(past);
    Check.eq("closeFile", 0, VelkClient.closeFile(clnt, f));
  }

  /** Pages the file client must never be given; one such page fails the whole call. */
  static void badPages() {
    ErrorValue ev = new ErrorValue();
    long f = create("jdata/bad", ev);
    Page[] good = {page(0, 0, PS), page(1, 0, PS)};
    Check.eq("writeRPC of two pages", 0, VelkClient.writeRPC(clnt, f, good, 0, true, null));
    FileFixture.release(good);

    Object[][] cases = {
        {"no buffer", -1, 0, PS},
        {"negative validStart", PS, -1, 10},
        {"negative validLen", PS, 0, -1},
        {"beyond the buffer", 4096, 0, 4097},
        {"beyond the page", PS, 100, PS - 99},
        {"negative page number", PS, 0, PS},
    };
    for (Object[] c : cases) {
      String what = (String) c[0];
      Page bad = new Page(what.startsWith("negative page") ? -1 : 1);
      int cap = (Integer) c[1];
      if (cap >= 0) Check.eq("allocateByteBuf", 0, bad.allocateByteBuf(cap, false));
      bad.validStart = (Integer) c[2];
      bad.validLen = (Integer) c[3];
      Page before = page(0, 0, PS);
      for (int i = 0; i < PS; i++) before.bbuf.put(i, (byte) 9);
      Check.eq("writeRPC with a page " + what, -22,
          VelkClient.writeRPC(clnt, f, new Page[] {before, bad}, 0, true, null));
      Page into = blank(0, 0, PS);
      Check.eq("readRPC with a page " + what, FAILED,
          VelkClient.readRPC(clnt, f, new Page[] {into, bad}, 0, null, null, null, null, null,
              null));
      Check.ok("... reads nothing", FileFixture.untouched(into));
      FileFixture.release(bad, before, into);
    }
    Page[] r = blanks(0, 2);
    Check.eq("after the refused writes", 2 * PS,
        VelkClient.readRPC(clnt, f, r, 0, null, null, null, null, null, null));
    Check.eq("nothing of a refused write reached the file", expected(0, 2 * PS),
        FileFixture.gather(r, 2 * PS));
    Check.eq("writeRPC without pages", -22, VelkClient.writeRPC(clnt, f, null, 0, false, null));
    Check.eq("writeRPC with a null page", -22,
        VelkClient.writeRPC(clnt, f, new Page[] {null}, 0, false, null));
    Check.eq("writeRPC without a file", -22, VelkClient.writeRPC(clnt, 0, r, 0, false, null));
    FileFixture.release(r);
    Check.eq("closeFile", 0, VelkClient.closeFile(clnt, f));
  }

  static void flushAdviseAndErrors(TestCluster tc) throws Exception {
    ErrorValue ev = new ErrorValue();
    long f = create("jdata/flushed", ev);
    Page[] w = {page(0, 0, PS), page(1, 0, 1000)};
    Check.eq("writeRPC without flush", 0, VelkClient.writeRPC(clnt, f, w, 0, false, null));
    FileFixture.release(w);
    Check.eq("flushJniBuffers", 0, VelkClient.flushJniBuffers(clnt, f, 0));
    Check.eq("the flushed bytes through the C API", expected(0, PS + 1000),
        FileFixture.readThroughCApi(tc, "/jdata/flushed"));

    long before = FileFixture.calls(tc, "fs0", 126);
    Check.eq("adviseFile of another type", 0, VelkClient.adviseFile(clnt, f, 1, 0, 0));
    Check.eq("... sends nothing", before, FileFixture.calls(tc, "fs0", 126));
    Check.eq("adviseFile DONTNEED", 0, VelkClient.adviseFile(clnt, f, 0, 0, 0));
    Check.ok("... sends the advice", FileFixture.calls(tc, "fs0", 126) > before);

    // A background write that fails comes back from writeRPC, flushJniBuffers and closeFile.
    Check.ok("fault on writes",
        tc.ok("fs0 fault 23 status 28") && tc.ok("fs0 fault 123 status 28"));
    Page[] more = {page(2, 0, PS)};
    int rc = VelkClient.writeRPC(clnt, f, more, 0, true, null);
    Check.ok("writeRPC reports the failed write (" + rc + ")", rc < 0);
    Check.eq("flushJniBuffers reports it again", rc, VelkClient.flushJniBuffers(clnt, f, 0));
    Check.ok("closeFile reports it", VelkClient.closeFile(clnt, f) != 0);
    Check.ok("faults cleared", tc.ok("fs0 clear"));
    FileFixture.release(more);
  }

  /**
   * Runs this test's "impersonate" form in a JVM whose process may act for other users: an allow
   * list for root under its VELK_HOME, and VELK_IMPERSONATION_ENABLED. The allow list must belong
   * to root, so only a root process can set it up.
   */
  static void impersonation(TestCluster tc) throws Exception {
    if (!"root".equals(System.getProperty("user.name"))) return;
    Path home = Files.createTempDirectory("velk-jni-proxy-");
    try {
      Path proxy = Files.createDirectories(home.resolve("conf").resolve("proxy"));
      Files.setPosixFilePermissions(proxy, PosixFilePermissions.fromString("rwxr-xr-x"));
      Files.createFile(proxy.resolve("root"));
      List<String> cmd = new ArrayList<>(List.of(System.getenv("VELK_JAVA"), "-Xcheck:jni",
          "-Djava.library.path=" + System.getProperty("java.library.path"), "-cp",
          System.getenv("VELK_JNI_CLASSPATH"), "jnitest.FileDataTest", "impersonate"));
      for (long a : tc.cldbAddrs()) cmd.add(Long.toString(a));
      ProcessBuilder pb = new ProcessBuilder(cmd).inheritIO();
      pb.environment().put("VELK_HOME", home.toString());
      pb.environment().put("VELK_IMPERSONATION_ENABLED", "1");
      Check.eq("writes as another user (a JVM of its own)", 0, pb.start().waitFor());
    } finally {
      TestCluster.removeTree(home);
    }
  }

  /** A root-owned file, written by nobody: refused; written as the process user: written. */
  static void writeAsAnother() {
    VelkUserInfo nobody = new VelkUserInfo("nobody", true, 65534, new int[] {65534});
    ErrorValue ev = new ErrorValue();
    long f = create("jdata/imp/root-file", ev);
    Page[] w = {page(0, 0, PS)};
    Check.eq("writeRPC as nobody into root's file", -13,
        VelkClient.writeRPC(clnt, f, w, 0, true, nobody));
    VelkClient.closeFile(clnt, f);
    ErrorValue refused = new ErrorValue();
    Check.eq("createFid as nobody in root's directory", 0L,
        vc.createFid(clnt, ROOT_FID, "jdata/imp/theirs", 0, 0755, 0, refused, nobody));
    Check.eq("... refused with 13", 13, refused.error);
    long g = create("jdata/imp/root-file2", ev);
    Check.eq("writeRPC as the process user again", 0,
        VelkClient.writeRPC(clnt, g, w, 0, true, null));
    Check.eq("closeFile", 0, VelkClient.closeFile(clnt, g));
    FileFixture.release(w);
  }
}
