package com.velk.fs.jni;

/**
 * One increment of a row: an amount for each column its row constraint names, in the
 * constraint's column order. IncrementRPC writes the new value of each column and the reply's
 * timestamp.
 */
public class VelkIncrement {
  public byte[] key;
  public VelkRowConstraint rowConstraint;
  public long[] deltas;
  public long[] newValues;
  public long timestamp;

  public VelkIncrement() {}
}
