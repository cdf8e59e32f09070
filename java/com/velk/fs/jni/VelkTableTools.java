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
  public static native byte[] GetSchema(long clntPtr, long filePtr, long version);

  public static native String GetColumnFamilyName(long clntPtr, long filePtr, int id,
      Object errorValue);

  public static native int GetColumnFamilyId(long clntPtr, long filePtr, String jcfname,
      Object errorValue);

  // Bulk loads.
  public static native long GetBulkLoader(long clntPtr, long filePtr);

  public static native int BulkLoaderAppend(long clntPtr, long filePtr, long bulkLoaderPtr,
      Object[] putArray);

  public static native int BulkLoaderClose(long clntPtr, long filePtr, long bulkLoaderPtr);
}
