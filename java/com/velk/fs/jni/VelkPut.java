package com.velk.fs.jni;

/**
 * One put, delete or row-mutation entry handed to the table natives. The natives read every field
 * but {@code status} and {@code next}; an asynchronous put (type 1) is kept until its put buffer
 * has been flushed, then gets {@code status} and {@code next} set and {@code done()} called.
 */
public class VelkPut {
  /** Put types. Bit 0x10 marks the delete types. */
  public static final byte TYPE_PUT = 0;
  public static final byte TYPE_ASYNC_PUT = 1;
  public static final byte TYPE_DELETE_ROW = 17;
  public static final byte TYPE_DELETE_ROW_AT = 18;
  public static final byte TYPE_DELETE_CELLS = 20;
  public static final byte TYPE_DELETE_COLUMNS = 24;

  public byte[] key;
  public int[] families;
  public int[] cellsPerFamily;
  public int numFamilies;
  public int numCells;
  public long rowTotalBytes;
  public byte type;
  public long rowTimeStamp;
  public VelkKeyValue[] keyvals;
  public int status;
  public VelkPut next;

  public VelkPut() {}

  /**
   * Called by the flush of an asynchronous put once, on the first put of the buffer's chain of
   * completed puts, after {@code status} has been set; the others follow through {@code next}.
   * Runs on a flusher thread of the library.
   */
  public void done() {}
}
