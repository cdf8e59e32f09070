package jnitest;

import com.velk.fs.jni.VelkResult;
import com.velk.fs.jni.VelkRowConstraint;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;

/** Reading the rows that the get and scan natives hand out, and the constraints they take. */
public final class Results {
  private Results() {}

  /** A constraint for every family, every version and no time bounds. */
  public static VelkRowConstraint all() {
    VelkRowConstraint rc = new VelkRowConstraint();
    rc.numFamilies = 0;
    rc.numColumns = 0;
    rc.minStamp = 0;
    rc.maxStamp = Long.MAX_VALUE;
    rc.maxVersions = Integer.MAX_VALUE;
    return rc;
  }

  public static byte[] bytes(VelkResult r) {
    ByteBuffer b = r.bbuf.duplicate();
    b.clear();
    byte[] out = new byte[r.bufSize];
    b.get(out);
    return out;
  }

  private static String text(VelkResult r, int off, int len) {
    byte[] out = new byte[len];
    ByteBuffer b = r.bbuf.duplicate();
    b.position(off);
    b.get(out);
    return new String(out, StandardCharsets.UTF_8);
  }

  public static String key(VelkResult r) {
    return text(r, 0, r.keyLength);
  }

  public static String column(VelkResult r, int c) {
    return text(r, r.columnOffsets[c], r.columnLengths[c]);
  }

  public static String value(VelkResult r, int v) {
    return text(r, r.valueOffsets[v], r.valueLengths[v]);
  }

  /** The first value of the row, "" when it has none. */
  public static String firstValue(VelkResult r) {
    return r.valueLengths == null || r.valueLengths.length == 0 ? "" : value(r, 0);
  }

  /** The value the test cluster's "db fill" stores in row i. */
  public static String filled(int i) {
    return ("v" + i).repeat(40);
  }

  public static String fillKey(int i) {
    return String.format("row%05d", i);
  }

  public static byte[] b(String s) {
    return s.getBytes(StandardCharsets.UTF_8);
  }
}
