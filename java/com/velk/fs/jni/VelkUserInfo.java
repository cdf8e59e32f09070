package com.velk.fs.jni;

/** The identity a Java caller acts as. */
public class VelkUserInfo {
  public String userName;
  private final boolean impersonated;
  private int uid;
  private int[] gids;

  public VelkUserInfo(String userName, boolean impersonated, int uid, int[] gids) {
    this.userName = userName;
    this.impersonated = impersonated;
    this.uid = uid;
    this.gids = gids;
  }

  public boolean IsImpersonatedUser() {
    return impersonated;
  }

  public int GetUserID() {
    return uid;
  }

  public int[] GetGroupIDList() {
    return gids;
  }

  public void SetUserID(int uid) {
    this.uid = uid;
  }

  public void SetGroupIDList(int[] gids) {
    this.gids = gids;
  }
}
