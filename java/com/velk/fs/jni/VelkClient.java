package com.velk.fs.jni;

/** The library's start-up and its clients of one cluster each. */
public class VelkClient {
  public VelkClient() {}

  public static native int init(int memPoolSize, String allTrace, boolean disableLocalIO,
      boolean jaggregateWrites, int numWriterThreads, Object jniusername, int rpcTimeout,
      int dbPutThresholdMB, int dbPutThresholdSec, int dbPutBufSize, int slowOpsThreshold,
      int blQueueSizeMB, int blFlags);

  public static native int initSpoofedUser(String spoofedUser, int spoofedUid,
      String spoofedGroup, int spoofedGid);

  public static native void cleanup();

  public static native int GetUserInfo(VelkUserInfo userInfo);

  public native long OpenClient(String cluster, long[] ips, String auth, boolean dontCache);

  public native void CloseClient(long clntPtr);

  // Key-value stores reached through the file client.

  // Namespace: create, open, remove, attributes, directories, renames and links.

  // Volumes, block locations, snapshots and containers.

  // File data over pages (static).

  // Files named by fid.

  // Tables: opening, creation and administration.
}
