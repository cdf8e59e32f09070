package jnitest;

/** Test-only natives (libvelkjniprobe) that run the routines under the natives on given input. */
public final class Probe {
  private Probe() {}

  /** Caches the contract classes as init does; 0 or 1. */
  public static native int cacheClasses();

  /** FillErrorAndTrailPath with the error, a trail path (or null) and a fid (when withFid). */
  public static native void fillError(int error, Object errorValue, String trailpath, int cid,
      int cinum, int uniq, boolean withFid);

  /** createInodeAttr of a cached inode with these attributes (none when cid is 0). */
  public static native Object inodeAttr(int cid, int cinum, int uniq, long fileSize,
      long chunkSize, boolean canCompress, String name);

  /** The uid and gid name caches. */
  public static native String userName(int uid);

  public static native String groupName(int gid);

  /**
   * SetThreadUser for a client that does (or does not) check impersonation, with impersonation
   * enabled in the process or not; its result.
   */
  public static native int setThreadUser(Object userInfo, boolean performCheck,
      boolean impersonationEnabled);

  /** The calling thread's own user: uid then gids; null when it has none. */
  public static native int[] threadUser();

  /** Makes the name caches (as the first init does). */
  public static native void makeNameTables();
}
