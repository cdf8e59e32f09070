package com.velk.fs.jni;

import java.nio.ByteBuffer;

/**
 * One row of a get or scan, written by the natives: {@code bbuf} is a direct buffer over the row's
 * bytes in native memory; the arrays give the families, columns and values in reply order.
 */
public class VelkResult {
  public ByteBuffer bbuf;
  public int bufSize;
  public int keyLength;
  public int[] cfIds;
  public int[] cellsPerFamily;
  public int[] columnOffsets;
  public int[] columnLengths;
  public int[] versions;
  public int[] valueOffsets;
  public int[] valueLengths;
  public long[] timestamps;

  public VelkResult() {}
}
