package com.velk.fs.jni;

/** The table natives: puts, gets, scans, conditional updates, schemas and bulk loads. */
public final class VelkTableTools {
  private VelkTableTools() {}

  // Puts and deletes.
  public static native int PutOrDeleteRPC(long clntPtr, long filePtr, VelkPut[] putArray,
      boolean shouldBlock, boolean shouldFlush, boolean isRowMut);

  public static native int FlushPuts(long clntPtr, long filePtr);

  // Gets.

  /**
   * Reads the rows of the get objects' keys (fields key, rowConstraint, filter, result, arenaAddr)
   * and fills the result of each row found; 0 or an error code. After 0, the first get object's
   * arenaAddr holds the memory under every result's bbuf until FreeArena.
   */
  public static native int GetRPC(long clntPtr, long filePtr, Object[] getArray,
      boolean shouldFlush);

  /** Frees the memory of one GetRPC call's results; 0, or -22 for an unusable table handle. */
  public static native int FreeArena(long clntPtr, long filePtr, long arenaPtr);

  // Scans.

  /**
   * A scanner over the scan object's range (fields startRow, stopRow, rowConstraint, filter,
   * shouldFlush, batch, caching); its handle, or 0 on any failure.
   */
  public static native long GetScanner(long clntPtr, long filePtr, Object scan);

  /** Fills up to numRows results with the next rows; 0 (also at the end) or an error code. */
  public static native int ScanNext(long clntPtr, long filePtr, long scannerPtr, int numRows,
      VelkResult[] resultsArray);

  /** Lets the scanner free the buffer of the rows before the last ScanNext; 0, -22 or -5. */
  public static native int ScannerClearOldBuffer(long clntPtr, long filePtr, long scannerPtr);

  /** Closes and frees the scanner; 0, -22 or -5 (the scanner then stays open). */
  public static native int ScannerClose(long clntPtr, long filePtr, long scannerPtr);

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
