package jnitest;

/**
 * Test-only natives of libvelkjnitables (the whole library plus these): tables made, opened and
 * closed on a client that VelkClient.OpenClient returned, so that the table natives get real table
 * handles; puts buffered in a table's put path and a failed background flush recorded; a table's
 * caches and put buffers reached; the shared table-object conversions run on given objects. A
 * test that uses them loads that library in place of libvelkclient.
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

  /** The table's fid as cid.cinum.uniq. */
  public static native String tableFid(long table);

  /** The table's open put buffers and those in flight. */
  public static native int openBuffers(long table);

  /**
   * A row constraint as its message would carry it: "min=M max=M versions=V" (a missing bound
   * or count as -) then " f:col,col" per qualifier; "error N" when refused.
   */
  public static native String rowConstraint(Object rc, boolean setMaxVersions);

  /**
   * Decodes the cell streams of a row (the lengths of its streams in streamLengths) and writes
   * them into result; false when the row is not well formed or cannot be written.
   */
  public static native boolean setResult(Object result, byte[] row, int[] streamLengths);

  /**
   * Encodes a put as a bulk-load row: "kept" or "dropped" (its global reference after encoding),
   * then " id:len:min:max:hex" per family slot; "error N" when refused.
   */
  public static native String bulkRow(Object put);

  /** The cells of a put read for an append: " column=value" per cell; "error N" when refused. */
  public static native String appendCells(Object put);

  /** Whether the get object's field ids are found for (and usable with) this object. */
  public static native boolean getFields(Object get);
}
