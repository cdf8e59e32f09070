package com.velk.fs.jni;

/**
 * One put, delete or row-mutation entry handed to the table natives. The natives read every field
 * but {@code status} and {@code next}. Types: 0 put, 1 asynchronous put (kept until its put buffer
 * has been flushed, then completed through {@code status}, {@code next} and {@code done()}), 17
 * and 18 whole-row delete at {@code rowTimeStamp}, 20 and 24 deletes of cells.
 */
public class VelkPut {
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
