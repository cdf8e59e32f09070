package com.velk.kvstore;

/**
 * A client straight to one file server (no CLDB) for key-value stores: create, find, ask the key
 * type of and remove stores. Fids cross as serialised FidMsg messages.
 */
public class KvStoreClient {
  public KvStoreClient() {}

  /** A client of localhost (127.0.0.1:5660, root container 1); 0 on failure. */
  public native long OpenClient(String cluster);

  /** A client of the file server fsH (a dotted IPv4 address):fsPort serving rootCid; 0 on failure. */
  public native long OpenClientWithCid(String cluster, int rootCid, String fsH, int fsPort);

  public native void CloseClient(long clntPtr);

  /** Pins (or unpins) the cached location of a container. */
  public native void setNoDelete(long clntPtr, int cid, boolean val);

  /** Makes the store with its missing parent directories; 0 or an error code. */
  public native int create(long cptr, String path, int mode, int keytype);

  /** The store's serialised FidMsg, or null. */
  public native byte[] lookup(long clntPtr, String path);

  /** The key type of the store named by a serialised FidMsg; 0 on failure. */
  public native int gettype(long clntPtr, byte[] fid);

  /** Removes the store; 0 or an error code. */
  public native int remove(long clntPtr, String path);
}
