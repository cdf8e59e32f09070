package com.velk.security;

/** The process-wide security context of the native library. */
public final class JNISecurity {
  private JNISecurity() {}

  /** Receives the error code of a native that failed and returned null. */
  public static class MutableErr {
    private int value;

    public MutableErr() {}

    public void SetValue(int v) {
      value = v;
    }

    public int GetValue() {
      return value;
    }
  }

  public static native int Initialize();

  public static native boolean IsSecurityEnabled(String clusterNameStr);

  public static native long GenerateRandomNumber();

  public static native void GenerateRandomBlock(byte[] bArray);

  public static native byte[] Encrypt(byte[] keyArray, byte[] bArray, MutableErr errobj);

  public static native byte[] Decrypt(byte[] keyArray, byte[] bArray, MutableErr errobj);

  public static native int SetKeyFileInternal(int keyType, String keyFile);

  public static native int SetKeyInternal(int keyType, byte[] keyArray);

  public static native byte[] GetKeyInternal(int keytype, MutableErr errobj);

  public static native byte[] GenerateTicketAndKeyInternal(int keytype, String userNameStr,
      int uid, int[] gidArray, long expiryTime, long maxRenewableTimeSec, boolean isExternal,
      MutableErr errobj);

  public static native byte[] GenerateTicketAndKeyUsingServerKeyInternal(int keytype,
      byte[] keyArray, String userNameStr, int uid, int[] gidArray, long expiryTime,
      long maxRenewableTimeSec, boolean isExternal, MutableErr errobj);

  public static native byte[] RenewTicketAndKeyInternal(int keyType, byte[] ticketAndKeyArray,
      long expiryTime, MutableErr errobj);

  public static native byte[] DecryptTicketInternal(byte[] encryptedTicketArray,
      MutableErr errobj);

  public static native int SetTicketAndKeyFileInternal(String ticketFile);

  public static native int SetTicketAndKeyInternal(int keytype, String clusterNameArray,
      byte[] ticketAndKeyArray);

  public static native byte[] GetTicketAndKeyForClusterInternal(int keytype,
      String clusterNameArray, MutableErr errobj);

  public static native byte[] EncodeDataForWritingToKeyFile(byte[] bArray, MutableErr errobj);

  public static native byte[] DecodeDataFromKeyFile(byte[] bArray, MutableErr errobj);

  public static native byte[] GetHash(int hashType, byte[] bArray);

  public static native String GetUserTicketAndKeyFileLocation();

  public static native boolean IsKerberosEnabled(String clusterNameStr);

  public static native int GetCldbHttpsPort(String clusterNameStr);

  public static native String GetCldbPrincipal(String clusterNameStr);

  public static native boolean IsParsingDone();

  public static native void SetParsingDone();

  public static native int SetClusterOption(String clusterNameStr, String keyStr,
      String valueStr);

  public static native String GetClusterOption(String clusterNameStr, String keyStr);

  public static native int PopulateServerKeyAndTicket(long[] bindings, String clusterNameStr);

  public static native void BlacklistAndCloseConnections(int[] uids, long[] blacklistTimes,
      boolean reinitBlacklist);

  public static native void RemoveFromBlacklist(int[] uids);
}
