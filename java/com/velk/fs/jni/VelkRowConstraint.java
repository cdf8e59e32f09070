package com.velk.fs.jni;

/**
 * The families, columns, versions and time range a get, scan or increment asks for. {@code
 * numFamilies} 0 means every family; {@code columnsPerFamily[f]} 0 means the whole family; {@code
 * minStamp} 0 and {@code maxStamp} Long.MAX_VALUE mean no bound.
 */
public class VelkRowConstraint {
  public int numFamilies;
  public int[] families;
  public int[] columnsPerFamily;
  public int numColumns;
  public byte[][] columns;
  public long minStamp;
  public long maxStamp = Long.MAX_VALUE;
  public int maxVersions = 1;

  public VelkRowConstraint() {}
}
