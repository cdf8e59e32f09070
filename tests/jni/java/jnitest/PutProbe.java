package jnitest;

/**
 * Test-only natives of libvelkputprobe, which also holds the library's own natives: tables made
 * and opened for a client of VelkClient.OpenClient, and the shared table-object conversions run on
 * given objects.
 */
public final class PutProbe {
  private PutProbe() {}

  /** Makes table /name in the root directory; 0 or the error. */
  public static native int createTable(long clntPtr, String name);

  /** The open table's handle (its inode), 0 when it cannot be opened. */
  public static native long openTable(long clntPtr, String path);

  /** Closes a handle of openTable (its buffered puts are sent first). */
  public static native int closeTable(long clntPtr, long filePtr);

  /** The table's fid as cid.cinum.uniq. */
  public static native String tableFid(long filePtr);

  /** Records err as the table's failed background flush. */
  public static native void failBackgroundFlush(long filePtr, int err);

  /** The table's open put buffers and those in flight. */
  public static native int openBuffers(long filePtr);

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
