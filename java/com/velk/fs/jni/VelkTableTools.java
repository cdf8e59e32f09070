package com.velk.fs.jni;

/** The table natives: puts, gets, scans, conditional updates, schemas and bulk loads. */
public final class VelkTableTools {
  private VelkTableTools() {}

  // Puts and deletes.
  public static native int PutOrDeleteRPC(long clntPtr, long filePtr, VelkPut[] putArray,
      boolean shouldBlock, boolean shouldFlush, boolean isRowMut);

  public static native int FlushPuts(long clntPtr, long filePtr);

  // Gets.

  // Scans.

  // Check-and-put, increment and append.

  // Schemas.

  // Bulk loads.
}
