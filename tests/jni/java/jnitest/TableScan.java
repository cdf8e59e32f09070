package jnitest;

import com.velk.fs.jni.VelkRowConstraint;

/** A scan object as a host declares it: the key range, columns and filter of a scan. */
public final class TableScan {
  public byte[] startRow;
  public byte[] stopRow;
  public VelkRowConstraint rowConstraint;
  public byte[] filter;
  public boolean shouldFlush;
  public int batch;
  public int caching;

  public TableScan(byte[] startRow, byte[] stopRow, VelkRowConstraint rowConstraint) {
    this.startRow = startRow;
    this.stopRow = stopRow;
    this.rowConstraint = rowConstraint;
  }
}
