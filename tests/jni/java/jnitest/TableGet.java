package jnitest;

import com.velk.fs.jni.VelkResult;
import com.velk.fs.jni.VelkRowConstraint;

/** A get object as a host declares it: one key to read and the result it fills. */
public final class TableGet {
  public byte[] key;
  public VelkRowConstraint rowConstraint;
  public byte[] filter;
  public VelkResult result;
  public long arenaAddr;

  public TableGet(byte[] key, VelkRowConstraint rowConstraint) {
    this.key = key;
    this.rowConstraint = rowConstraint;
    this.result = new VelkResult();
  }
}
