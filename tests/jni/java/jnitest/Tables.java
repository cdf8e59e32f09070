package jnitest;

/**
 * Test-only natives of libvelkjnitables (a copy of the product library with these added): tables
 * made, opened and closed through the table client, puts buffered in a table's put path, and a
 * failed background flush recorded, so that the table natives run on handles of the same library.
 */
public final class Tables {
  private Tables() {}

  /** Loads the copy of the library that holds these natives (instead of the product). */
  public static void load() {
    System.loadLibrary("velkjnitables");
  }

  /** A new table in the root directory; its fid "cid.cinum.uniq", or null. */
  public static native String create(long clnt, String name);

  /** The table at path opened: its handle, or 0. */
  public static native long open(long clnt, String path);

  public static native void close(long clnt, long table);

  /** Buffers key = value (family 1, column "c", version 1) without sending it. */
  public static native int bufferPut(long clnt, long table, byte[] key, byte[] value);

  public static native void failBackgroundFlush(long table, int err);

  public static native void clearTablets(long table);
}
