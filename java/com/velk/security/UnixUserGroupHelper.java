package com.velk.security;

/** Users and groups of the local user database; failures throw SecurityException. */
public class UnixUserGroupHelper {
  public UnixUserGroupHelper() {}

  public native int getUserId(String user);

  public native int[] getGroups(String user);

  public native int getGroupId(String group);

  public native String getUsername(int uid);

  public native String getGroupname(int gid);

  public native void setUID(String user);

  public native String getLoggedinUsername();
}
