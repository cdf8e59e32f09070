package com.velk.fs.jni;

/** Filled by RpcNative.waitForRequest with what is known about the request taken. */
public class RpcRequestContext {
  public long binding;
  public long context;
  public long peerIpPort;
  public int programId;
  public int procedureId;
  public boolean allowsImpersonation;
  public boolean isCrossClusterCall;
  public byte[] credsArray;

  public RpcRequestContext() {}
}
