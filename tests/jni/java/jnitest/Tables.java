package jnitest;

/**
 * Test-only natives of libvelkjnitables (the whole library plus these): tables made, opened and
 * closed on a client that VelkClient.OpenClient returned, so that the table natives get real table
 * handles; puts buffered in a table's put path and a failed background flush recorded; a table's
 * caches reached. A test that uses them loads that library in place of libvelkclient.
 */
public final class Tables {
  private Tables() {}

  public static void load() {
    System.loadLibrary("velkjnitables");
  }

  /** Makes table /name in the root directory; its fid "cid.cinum.uniq", or null. */
  public static native String create(long clnt, String name, boolean bulkLoad);

  /** Opens the table at path: its handle (an open table inode), 0 on failure. */
  public static native long open(long clnt, String path);

  /** Closes a handle from open; the close's result. */
  public static native int close(long clnt, long table);

  /** Buffers key = value (family 1, column "c", version 1) without sending it. */
  public static native int bufferPut(long clnt, long table, byte[] key, byte[] value);

  /** Records a failed background flush of the table. */
  public static native void failBackgroundFlush(long table, int err);

  /** Drops every cached tablet of the table. */
  public static native void clearTablets(long table);

  /** Adds a column family to the table on the server (the handle's cache is left as it is). */
  public static native int addFamily(long clnt, long table, String family);

  /** Empties the handle's schema cache (as when the inode is recycled). */
  public static native void resetSchema(long table);

  /** The schema version the handle's cache holds. */
  public static native long schemaVersion(long table);
}
