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
  public native long create(long cptr, String path, int mask, int mode, boolean create,
      boolean append, boolean overwrite, short replication, long blockSize, boolean createParent,
      Object errorValue, VelkUserInfo userInfo);

  /** An InodeAttributes of the open file, or null. */
  public native Object open(long clntPtr, String path, int read_write, Object errorValue,
      VelkUserInfo userInfo);

  public native int remove(long clntPtr, String path, boolean recursive, Object errorValue,
      VelkUserInfo userInfo);

  public native JNIFileStatus getattr(long clntPtr, String path, boolean needSlashVelk,
      String authority, Object errorValue, VelkUserInfo userInfo);

  public native int setattr(long clntPtr, String path, int mask, String user, String group,
      long mtime, long atime, int mode, short replication, boolean canCompress,
      String compressionName, long chunkSize, boolean wireSecurityEnabled, Object errorValue,
      VelkUserInfo userInfo);

  /** A JNIFsStatus, or null (also when the host has no JNIFsStatus class). */
  public native Object getStatus(long clntPtr);

  public native int mkdirs(long clntPtr, String path, int mask, int mode, boolean compress,
      long chunkSize, Object errorValue, boolean needFid, boolean createParent,
      VelkUserInfo userInfo);

  public native int rename(long clntPtr, String src, String dst, Object errorValue,
      VelkUserInfo userInfo);

  public native JNIFileStatus[] readdirplus(long clntPtr, String path, boolean showVols,
      boolean needSlashVelk, boolean showHidden, String authority, Object errorValue,
      VelkUserInfo userInfo);

  public native void createSymlink(long clntPtr, String target, String src, boolean createParent,
      int mask, int mode, long chunkSize, Object errorValue, VelkUserInfo userInfo);

  public native String readlink(long clntPtr, String path, Object errorValue);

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
  // Failures are written, as positive codes, into the `error` field (and for 136 `trailpath`) of
  // errorValue; messages cross as serialized protocol-buffer messages.
  public native long opentable(long clntPtr, String jpath, Object errorValue,
      VelkUserInfo userInfo);

  public native String createtable(long clntPtr, String jpath, String juser, byte[] jattr,
      byte[] jaces, int mode, byte[][] jsplitKeys, boolean needServerInfo, Object errorValue,
      VelkUserInfo userInfo);

  public native byte[] gettablets(long clntPtr, String jtpath, byte[] jstkey, Object errorValue,
      VelkUserInfo userInfo);

  public native void createcolumnfamily(long clntPtr, String jtpath, String jcfname,
      byte[] jschfamily, Object errorValue, VelkUserInfo userInfo);

  public native void modifycolumnfamily(long clntPtr, String jtpath, String jcfname,
      byte[] jschfamily, Object errorValue, VelkUserInfo userInfo);

  public native void deletecolumnfamily(long clntPtr, String jtpath, String jcfname,
      Object errorValue, VelkUserInfo userInfo);

  public native byte[] listcolumnfamily(long clntPtr, String jtpath, boolean wantAces,
      Object errorValue, VelkUserInfo userInfo);

  public native void modifytableattr(long clntPtr, String jtpath, byte[] jattr, byte[] jaces,
      Object errorValue, VelkUserInfo userInfo);

  public native byte[] gettableattr(long clntPtr, String jtpath, Object errorValue,
      VelkUserInfo userInfo);

  public native void splittableregion(long clntPtr, String fidname,
      boolean ignoreRegionTooSmallError, Object errorValue);

  public native void packtableregion(long clntPtr, String fidname, int comtype,
      Object errorValue);

  public native void mergetableregion(long clntPtr, String fidname, Object errorValue);

  public native byte[] tabletstat(long clntPtr, String fidname, Object errorValue);

  public native String getServerForCid(long clntPtr, int cid, Object errorValue);
}
