package com.velk.fs.jni;

/** The status of one file as the natives report it. */
public class JNIFileStatus {
  public final long fileSize;
  public final boolean isDirectory;
  public final boolean isTable;
  public final int replication;
  public final long chunkSize;
  public final long mtime;
  public final long atime;
  public final short mode;
  public final String owner;
  public final String group;
  public final String authority;
  public final String symlink;
  public final String path;
  public final boolean canCompress;
  public final String compression;
  public final int cid;
  public final int cinum;
  public final int uniq;
  public final String volumeName;
  public final int volCid;
  public final int volCinum;
  public final int volUniq;
  public final int volLinkType;
  public final boolean wireSecurityEnabled;

  public JNIFileStatus(long fileSize, boolean isDirectory, boolean isTable, int replication,
      long chunkSize, long mtime, long atime, short mode, String owner, String group,
      String authority, String symlink, String path, boolean canCompress, String compression,
      int cid, int cinum, int uniq, String volumeName, int volCid, int volCinum, int volUniq,
      int volLinkType, boolean wireSecurityEnabled) {
    this.fileSize = fileSize;
    this.isDirectory = isDirectory;
    this.isTable = isTable;
    this.replication = replication;
    this.chunkSize = chunkSize;
    this.mtime = mtime;
    this.atime = atime;
    this.mode = mode;
    this.owner = owner;
    this.group = group;
    this.authority = authority;
    this.symlink = symlink;
    this.path = path;
    this.canCompress = canCompress;
    this.compression = compression;
    this.cid = cid;
    this.cinum = cinum;
    this.uniq = uniq;
    this.volumeName = volumeName;
    this.volCid = volCid;
    this.volCinum = volCinum;
    this.volUniq = volUniq;
    this.volLinkType = volLinkType;
    this.wireSecurityEnabled = wireSecurityEnabled;
  }
}
