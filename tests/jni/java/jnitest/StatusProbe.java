package jnitest;

/** Test-only natives (libvelkjnsprobe): the status and block-location builders on chosen records. */
public final class StatusProbe {
  private StatusProbe() {}

  static {
    System.loadLibrary("velkjnsprobe");
  }

  /** Caches the contract classes and makes the name caches, as init does; 0 or 1. */
  public static native int cacheClasses();

  /**
   * A file status of a file with fid 2049.32.65538, size 2^40, chunk size 256 MiB, mtime
   * 1700000000123, atime 1700000000456, canCompress false, wire security on, and the given fields;
   * a volume link (mirror, fid 7.16.4294967295) when volName is not null. cluster null: no client.
   */
  public static native Object fileStatus(String cluster, String path, boolean needSlashVelk,
      String auth, String symlink, int uid, int gid, int fileType, int subType,
      int compressorType, int replication, int mode, String volName);

  public static native Object blockLocation(String[] hosts, int[] ports, String master,
      long offset, long len, int cid, int cinum, int uniq, long nblocks);

  public static native Object fsStatus(long capacity, long used);

  /** The type of a compression name, or -100 when it is refused. */
  public static native int compressionId(String name);

  public static native String compressionName(int type);
}
