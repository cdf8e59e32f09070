package jnitest;

import java.io.ByteArrayOutputStream;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/** A minimal reader and writer of the protocol-buffer wire format, for checks. */
public final class Wire {
  private final Map<Integer, List<Object>> fields = new HashMap<>();

  /** Parses a message: varints as Long, length-delimited fields as byte[]. */
  public Wire(byte[] b) {
    int i = 0;
    while (i < b.length) {
      long[] v = varint(b, i);
      i = (int) v[1];
      int field = (int) (v[0] >>> 3);
      int type = (int) (v[0] & 7);
      Object value;
      if (type == 0) {
        long[] x = varint(b, i);
        i = (int) x[1];
        value = x[0];
      } else if (type == 2) {
        long[] n = varint(b, i);
        int len = (int) n[0];
        i = (int) n[1];
        byte[] s = new byte[len];
        System.arraycopy(b, i, s, 0, len);
        i += len;
        value = s;
      } else if (type == 5) {
        value = (long) ((b[i] & 0xff) | (b[i + 1] & 0xff) << 8 | (b[i + 2] & 0xff) << 16
            | (b[i + 3] & 0xff) << 24);
        i += 4;
      } else if (type == 1) {
        long x = 0;
        for (int k = 7; k >= 0; k--) x = (x << 8) | (b[i + k] & 0xff);
        value = x;
        i += 8;
      } else {
        throw new IllegalArgumentException("wire type " + type);
      }
      fields.computeIfAbsent(field, k -> new ArrayList<>()).add(value);
    }
  }

  private static long[] varint(byte[] b, int i) {
    long v = 0;
    for (int shift = 0; ; shift += 7) {
      byte x = b[i++];
      v |= (long) (x & 0x7f) << shift;
      if ((x & 0x80) == 0) return new long[] {v, i};
    }
  }

  public List<Object> all(int field) {
    return fields.getOrDefault(field, new ArrayList<>());
  }

  public Long num(int field) {
    List<Object> l = all(field);
    return l.isEmpty() ? null : (Long) l.get(0);
  }

  public byte[] bytes(int field) {
    List<Object> l = all(field);
    return l.isEmpty() ? null : (byte[]) l.get(0);
  }

  public Wire msg(int field) {
    byte[] b = bytes(field);
    return b == null ? null : new Wire(b);
  }

  public String str(int field) {
    byte[] b = bytes(field);
    return b == null ? null : new String(b, java.nio.charset.StandardCharsets.UTF_8);
  }

  /** Writes one length-delimited field. */
  public static void putBytes(ByteArrayOutputStream out, int field, byte[] value) {
    putVarint(out, (field << 3) | 2);
    putVarint(out, value.length);
    out.write(value, 0, value.length);
  }

  public static void putVarint(ByteArrayOutputStream out, long v) {
    while ((v & ~0x7fL) != 0) {
      out.write((int) ((v & 0x7f) | 0x80));
      v >>>= 7;
    }
    out.write((int) v);
  }
}
