package jnitest;

import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;

/**
 * Cell streams written by hand for the table server to send back: a map token (0x84), then each
 * column as a 2-byte little-endian name length and the name, each value as a tag (0x10, 0x80 set
 * on a column's last value), an 8-byte version, a 1-byte length and the bytes.
 */
public final class Cells {
  private final ByteArrayOutputStream out = new ByteArrayOutputStream();

  public Cells() {
    out.write(0x84);
  }

  public Cells column(String name) {
    byte[] n = name.getBytes(StandardCharsets.UTF_8);
    out.write(n.length & 0xff);
    out.write(n.length >> 8);
    out.write(n, 0, n.length);
    return this;
  }

  public Cells value(long version, String v, boolean last) {
    byte[] b = v.getBytes(StandardCharsets.UTF_8);
    out.write(last ? 0x90 : 0x10);
    for (int i = 0; i < 8; i++) out.write((int) (version >>> (8 * i)) & 0xff);
    out.write(b.length);
    out.write(b, 0, b.length);
    return this;
  }

  public byte[] bytes() {
    return out.toByteArray();
  }

  public static String hex(byte[] b) {
    StringBuilder s = new StringBuilder();
    for (byte x : b) s.append(String.format("%02x", x & 0xff));
    return s.toString();
  }
}
