package jnitest;

import com.velk.fs.jni.Page;
import com.velk.fs.jni.VelkClient;
import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.nio.ByteBuffer;

/** What the file native tests share: the objects the natives fill, pages, file contents. */
public final class FileFixture {
  /** The root directory of the test cluster's root volume. */
  public static final String ROOT_FID = "2049.16.2";

  /** The error value the file natives fill. */
  public static final class ErrorValue {
    public int error;
    public long fileptr;
    public String fid;
    public String trailpath;
  }

  /** The reader's hint of the last chunk fid it used (offset: the chunk's index, -1 none). */
  public static final class SecondaryFid {
    public int cid;
    public int cinum;
    public int uniq;
    public long offset = -1;
  }

  private FileFixture() {}

  /** Starts the library with a shared-memory pool of 512 pages (or none). */
  public static void init(boolean pool) {
    Check.eq("init", 0,
        VelkClient.init(pool ? 100 : 0, null, false, false, 2, null, 0, 0, 0, 0, 0, 0, 0));
  }

  /** Byte o of every test file. */
  public static byte at(long o) {
    return (byte) (o * 31 + o / 8192 * 7 + 1);
  }

  public static byte[] expected(long off, int len) {
    byte[] b = new byte[len];
    for (int i = 0; i < len; i++) b[i] = at(off + i);
    return b;
  }

  /** A page with memory from the heap page list, its valid range filled with the test bytes. */
  public static Page page(long id, int start, int len) {
    Page p = new Page(id);
    Check.eq("allocateByteBuf", 0, p.allocateByteBuf(Page.PAGE_SIZE, false));
    p.validStart = start;
    p.validLen = len;
    ByteBuffer b = p.bbuf.duplicate();
    b.position(start);
    b.put(expected(id * Page.PAGE_SIZE + start, len));
    return p;
  }

  /** A page to read into: valid [start, start + len), its buffer filled with 0x55. */
  public static Page blank(long id, int start, int len) {
    Page p = new Page(id);
    Check.eq("allocateByteBuf", 0, p.allocateByteBuf(Page.PAGE_SIZE, false));
    p.validStart = start;
    p.validLen = len;
    for (int i = 0; i < Page.PAGE_SIZE; i++) p.bbuf.put(i, (byte) 0x55);
    return p;
  }

  /** Full pages first .. first + n - 1 to read into. */
  public static Page[] blanks(long first, int n) {
    Page[] a = new Page[n];
    for (int i = 0; i < n; i++) a[i] = blank(first + i, 0, Page.PAGE_SIZE);
    return a;
  }

  /** The valid bytes of a page. */
  public static byte[] valid(Page p) {
    byte[] b = new byte[p.validLen];
    ByteBuffer d = p.bbuf.duplicate();
    d.position(p.validStart);
    d.get(b);
    return b;
  }

  /** Whether the page's buffer still holds only 0x55 (nothing was read into it). */
  public static boolean untouched(Page p) {
    for (int i = 0; i < p.bbuf.capacity(); i++) {
      if (p.bbuf.get(i) != 0x55) return false;
    }
    return true;
  }

  /** The first n bytes read into an array of full pages. */
  public static byte[] gather(Page[] pages, int n) {
    byte[] b = new byte[n];
    for (int i = 0, done = 0; done < n; i++) {
      int k = Math.min(Page.PAGE_SIZE, n - done);
      ByteBuffer d = pages[i].bbuf.duplicate();
      d.get(b, done, k);
      done += k;
    }
    return b;
  }

  public static void release(Page... pages) {
    for (Page p : pages) {
      if (p != null && p.bbuf != null) {
        p.releaseMemory(p.bbuf, false);
        p.bbuf = null;
      }
    }
  }

  /** The file's bytes read through the C API by a process of its own (jni_hdfs_cat). */
  public static byte[] readThroughCApi(TestCluster tc, String path) throws Exception {
    ProcessBuilder pb = new ProcessBuilder(System.getenv("VELK_HDFS_CAT"), path)
        .redirectError(ProcessBuilder.Redirect.INHERIT);
    pb.environment().put("VELK_HOME", tc.home().toString());
    Process p = pb.start();
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    try (InputStream in = p.getInputStream()) {
      in.transferTo(out);
    }
    Check.eq("jni_hdfs_cat " + path + " exit status", 0, p.waitFor());
    return out.toByteArray();
  }

  /** The count of one procedure in a server's counters line ("OK calls=... 23=4 ..."). */
  public static long calls(TestCluster tc, String server, int proc) throws Exception {
    for (String w : tc.control(server + " counters").split("\\s+")) {
      if (w.startsWith(proc + "=")) return Long.parseLong(w.substring(w.indexOf('=') + 1));
    }
    return 0;
  }
}
