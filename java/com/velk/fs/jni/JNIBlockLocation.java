package com.velk.fs.jni;

/** Where one block (chunk) of a file lives. */
public class JNIBlockLocation {
  public final String[] names;
  public final String[] hosts;
  public final String master;
  public final long offset;
  public final long length;
  public final int cid;
  public final int cinum;
  public final int uniq;
  public final long numBlocks;

  public JNIBlockLocation(String[] names, String[] hosts, String master, long offset, long length,
      int cid, int cinum, int uniq, long numBlocks) {
    this.names = names;
    this.hosts = hosts;
    this.master = master;
    this.offset = offset;
    this.length = length;
    this.cid = cid;
    this.cinum = cinum;
    this.uniq = uniq;
    this.numBlocks = numBlocks;
  }
}
