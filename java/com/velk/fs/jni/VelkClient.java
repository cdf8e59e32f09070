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

  // File data over pages (static). inoAttr and iattr are InodeAttributes objects; errorValue
  // and sFid may be of any class that has the fields the natives fill.
  public static native String getZkConnectString(long clntPtr, boolean cached);

  public static native long getAttrs(long clntPtr, long filePtr, Object inoAttr);

  public static native int readRPC(long clntPtr, long filePtr, Page[] pageArray,
      long intendReadTillOffset, Object sFid, String pFidStr, long[] ipsArr, String file,
      Object errorValue, Object iattr);

  public static native int writeRPC(long clntPtr, long filePtr, Page[] pageArray, long flushToPos,
      boolean flushToServer, VelkUserInfo userInfo);

  public static native int flushJniBuffers(long clntPtr, long filePtr, long flushToPos);

  public static native int adviseFile(long clntPtr, long filePtr, int type, long offset,
      long count);

  public static native int closeFile(long clntPtr, long filePtr);

  // Files named by fid. The opens return an InodeAttributes object, or null.
  public native Object openFidWithParams(long clntPtr, String fidname, long[] ipsArr,
      long chunkSize, long fileSize, Object errorValue, VelkUserInfo userInfo);

  public native Object openFid(long clntPtr, String pfidname, String filename,
      long[] ipsArr, Object errorValue, VelkUserInfo userInfo);

  public native long createFid(long clntPtr, String pfidname, String filename, int mask, int mode,
      long chunkSize, Object errorValue, VelkUserInfo userInfo);

  public native String mkdirsFid(long clntPtr, String pfidname, String dirname, int mask,
      int mode, boolean compress, long chunkSize, Object errorValue, VelkUserInfo userInfo);

  public native int removeFid(long clntPtr, String pfidname, String dirname, Object errorValue,
      VelkUserInfo userInfo);

  public static native long[] getFidServers(long clntPtr, int cid);

  // Tables: opening, creation and administration.
}
