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
  // One request to the row's tablet each. 0, -22 for a bad handle or request object, -5 after a
  // failed background flush, else the request's error.
  public static native int CheckAndPutOrDeleteRPC(long clntPtr, long filePtr, byte[] jkey,
      boolean useCf, int familyid, byte[] jcolumn, byte[] jvalue, VelkPut putObj,
      boolean shouldFlush);

  public static native int IncrementRPC(long clntPtr, long filePtr, VelkIncrement incObj,
      boolean shouldFlush);

  public static native int AppendRPC(long clntPtr, long filePtr, VelkPut putObj,
      boolean needResult, boolean shouldFlush);

  // Schemas.

  // Bulk loads.
}
