package jnitest;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;

/**
 * protoc as an independent reader and writer of the messages the natives exchange: text format
 * to bytes and back, against the schemas of the source tree.
 */
public final class Protoc {
  private final String root;
  private final String protoc;

  /** root: the source tree holding proto/; protoc: the compiler's path. */
  public Protoc(String root, String protoc) {
    this.root = root;
    this.protoc = protoc;
  }

  /** The message of the type (without the package) encoded from its text format. */
  public byte[] encode(String type, String text) throws IOException, InterruptedException {
    return run("--encode=velk.fs." + type, text.getBytes(StandardCharsets.UTF_8));
  }

  /** The text format of the bytes as a message of the type (without the package). */
  public String decode(String type, byte[] bytes) throws IOException, InterruptedException {
    return new String(run("--decode=velk.fs." + type, bytes), StandardCharsets.UTF_8);
  }

  private byte[] run(String mode, byte[] input) throws IOException, InterruptedException {
    Process p = new ProcessBuilder(protoc, mode, "-I" + root, root + "/proto/dbserver.proto")
        .redirectError(ProcessBuilder.Redirect.DISCARD)
        .start();
    try (OutputStream in = p.getOutputStream()) {
      in.write(input);
    }
    byte[] out;
    try (InputStream o = p.getInputStream()) {
      out = o.readAllBytes();
    }
    if (p.waitFor() != 0) throw new IOException("protoc " + mode + " failed");
    return out;
  }

  /** The bytes of a hex text. */
  public static byte[] unhex(String s) {
    ByteArrayOutputStream b = new ByteArrayOutputStream();
    for (int i = 0; i + 1 < s.length(); i += 2) {
      b.write(Integer.parseInt(s.substring(i, i + 2), 16));
    }
    return b.toByteArray();
  }
}
