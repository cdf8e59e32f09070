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
  public native byte[] lookupkv(long clntPtr, String jpath, byte[] jkey, Object errorValue);

  public native byte[] scankvgivenfid(long clntPtr, byte[] jfid, byte[] jstkey, byte[] jenkey,
      Object errorValue);

  // Namespace: create, open, remove, attributes, directories, renames and links.

  // Volumes, block locations, snapshots and containers.
  public native JNIBlockLocation[] getBlockInfo(long clntPtr, String path, long start, long len,
      boolean usePrimaryFid, boolean needDiskBlocks, Object errorValue);

  public native int createVolLink(long clntPtr, String volName, String volLink, boolean writeable,
      boolean hidden, VelkUserInfo userInfo);

  public native int deleteVolLink(long clntPtr, String volLink, VelkUserInfo userInfo);

  public native int mountVolume(long clntPtr, String vName, String mName, String user,
      VelkUserInfo userInfo, int mode);

  public native int unmountVolume(long clntPtr, String vName, String mName, String user, int pCid,
      int pCinum, int pUniq, VelkUserInfo userInfo);

  public native String getPathFromFid(long clntPtr, String user, int pCid, int pCinum, int pUniq,
      VelkUserInfo userInfo);

  public native byte[] scanKV(long clntPtr, String path, byte[] start, byte[] end, int maxkeys,
      Object errorValue);

  public native int createSnapshot(long clntPtr, String volName, int volId, int rootCid,
      String snapshot, boolean mirrorSnapshot, String user, VelkUserInfo userInfo);

  public native byte[] getContainerInfo(long clntPtr, int[] cidArray, Object errValue,
      VelkUserInfo userInfo);

  // File data over pages (static).

  // Files named by fid.

  // Tables: opening, creation and administration.
}
