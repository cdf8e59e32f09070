package jnitest;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Objects;

/** A small runner: named checks, a summary line, exit status 1 on any failure. */
public final class Check {
  private static int passed;
  private static int failed;

  private Check() {}

  public static synchronized void ok(String what, boolean cond) {
    if (cond) {
      passed++;
    } else {
      failed++;
      System.out.println("FAILED: " + what);
    }
  }

  public static synchronized int failures() {
    return failed;
  }

  public static void eq(String what, Object expected, Object actual) {
    boolean same;
    if (expected instanceof byte[] && actual instanceof byte[]) {
      same = Arrays.equals((byte[]) expected, (byte[]) actual);
    } else if (expected instanceof int[] && actual instanceof int[]) {
      same = Arrays.equals((int[]) expected, (int[]) actual);
    } else {
      same = Objects.equals(expected, actual);
    }
    if (!same) {
      System.out.println("  expected: " + show(expected) + "\n  actual:   " + show(actual));
    }
    ok(what, same);
  }

  private static String show(Object o) {
    if (o instanceof byte[]) return Arrays.toString((byte[]) o);
    if (o instanceof int[]) return Arrays.toString((int[]) o);
    return String.valueOf(o);
  }

  public interface Body {
    void run() throws Exception;
  }

  /** Runs body, which must throw an exception of the class with the message. */
  public static void throwsWith(String what, Class<?> cls, String message, Body body) {
    try {
      body.run();
      ok(what + ": no exception", false);
    } catch (Throwable t) {
      boolean good = cls.isInstance(t) && (message == null || message.equals(t.getMessage()));
      if (!good) System.out.println("  got " + t);
      ok(what, good);
    }
  }

  /** Loads the library under test. */
  public static void load() {
    System.loadLibrary("velkclient");
  }

  /** Prints the summary; exits 1 when a check failed, else returns (the JVM ends by itself). */
  public static void finish() {
    System.out.println(passed + " passed, " + failed + " failed");
    System.out.flush();
    if (failed > 0) System.exit(1);
  }

  /** The standard output lines of a command (its standard error goes to ours). */
  public static List<String> run(String... cmd) throws Exception {
    Process p = new ProcessBuilder(cmd).redirectError(ProcessBuilder.Redirect.INHERIT).start();
    List<String> lines = new ArrayList<>();
    try (BufferedReader r = new BufferedReader(new InputStreamReader(p.getInputStream()))) {
      for (String l; (l = r.readLine()) != null; ) lines.add(l);
    }
    p.waitFor();
    return lines;
  }
}
