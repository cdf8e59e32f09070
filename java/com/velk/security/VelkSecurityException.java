package com.velk.security;

/** A call to a secure server failed for want of a valid ticket. */
public class VelkSecurityException extends RuntimeException {
  private static final long serialVersionUID = 1L;

  public VelkSecurityException(String message) {
    super(message);
  }
}
