package com.velk.fs.jni;

/** Raw calls of the system's RPC protocol; message bodies are serialised by the caller. */
public final class RpcNative {
  private RpcNative() {}

  public static native long createBindingFor(int ipaddr, int port, String clusterName,
      int keyType);

  public static native long createBindingForIps(int[] ipaddrs, int port, String clusterName,
      int keyType);

  public static native long createBindingForIpsWithSrcPort(int[] ipaddrs, int port, int srcPort,
      String clusterName, int keyType);

  public static native long getIpPortFromBinding(long binding);

  public static native int init(int port, String clusterName);

  public static native int initAndExport(int port, String clusterName, int[] programIds);

  public static native void registerProgramId(int programId);

  public static native byte[] sendRequest(long jbinding, int progId, int procId, byte[] jreq);

  public static native void doNotTimeout(long binding);

  public static native void setAllowImpersonation(long binding);

  public static native byte[] waitForRequest(RpcRequestContext jContext);

  public static native void sendReply(long binding, long context, byte[] jreply);

  public static native void rejectCall(long binding, long context);
}
