package com.velk.fs.jni;

/** The table natives: puts, gets, scans, conditional updates, schemas and bulk loads. */
public final class VelkTableTools {
  private VelkTableTools() {}

  // Puts and deletes.

  // Gets.

  // Scans.

  // Check-and-put, increment and append.

  // Schemas.

  // Bulk loads.
}
