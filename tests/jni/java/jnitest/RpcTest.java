package jnitest;

import com.velk.fs.jni.RpcNative;
import com.velk.fs.jni.RpcRequestContext;
import com.velk.fs.jni.VelkClient;
import com.velk.security.JNISecurity;
import com.velk.security.VelkSecurityException;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Raw RPC in one JVM that is both server (exported programs answered by Java threads) and
 * client; the JVM must end by itself afterwards.
 */
public final class RpcTest {
  static final int PROG = 4242;
  static final int LATE_PROG = 4243;
  static final int REGISTERED_PROG = 4244;
  static final int LOCALHOST = 0x7f000001;

  static final AtomicInteger served = new AtomicInteger();
  static volatile RpcRequestContext lastContext;
  static volatile boolean staleCredsCleared = true;

  /**
   * Procedures: 1 echoes reversed, 2 is rejected, 3 answers an empty message, 4 answers the
   * caller's credentials (a single 0 byte when the call has none).
   */
  static void serve() {
    RpcRequestContext ctx = new RpcRequestContext();
    for (;;) {
      ctx.credsArray = new byte[] {1, 2, 3};  // must not survive a call without credentials
      byte[] req = RpcNative.waitForRequest(ctx);
      if (ctx.credsArray != null && ctx.procedureId != 4) staleCredsCleared = false;
      RpcRequestContext seen = new RpcRequestContext();
      seen.binding = ctx.binding;
      seen.context = ctx.context;
      seen.peerIpPort = ctx.peerIpPort;
      seen.programId = ctx.programId;
      seen.procedureId = ctx.procedureId;
      seen.isCrossClusterCall = ctx.isCrossClusterCall;
      lastContext = seen;
      served.incrementAndGet();
      if (ctx.procedureId == 2) {
        RpcNative.rejectCall(ctx.binding, ctx.context);
      } else if (ctx.procedureId == 3) {
        RpcNative.sendReply(ctx.binding, ctx.context, new byte[0]);
      } else if (ctx.procedureId == 4) {
        byte[] creds = ctx.credsArray;
        RpcNative.sendReply(ctx.binding, ctx.context, creds != null ? creds : new byte[] {0});
      } else {
        byte[] rev = new byte[req.length];
        for (int i = 0; i < req.length; i++) rev[i] = req[req.length - 1 - i];
        RpcNative.sendReply(ctx.binding, ctx.context, rev);
      }
    }
  }

  static void startServers() {
    for (int i = 0; i < 2; i++) {
      Thread t = new Thread(RpcTest::serve, "server-" + i);
      t.setDaemon(true);
      t.start();
    }
  }

  static byte[] bytes(String s) {
    return s.getBytes(StandardCharsets.UTF_8);
  }

  static void loopback(int port) throws Exception {
    long b = RpcNative.createBindingFor(LOCALHOST, port, null, 1);
    Check.ok("binding", b != 0);
    Check.eq("peer address of the binding", ((long) LOCALHOST << 32) | port,
        RpcNative.getIpPortFromBinding(b));
    Check.eq("echo", bytes("olleh"), RpcNative.sendRequest(b, PROG, 1, bytes("hello")));
    RpcRequestContext c = lastContext;
    Check.eq("context program", PROG, c.programId);
    Check.eq("context procedure", 1, c.procedureId);
    Check.ok("context handles", c.binding != 0 && c.context != 0);
    Check.ok("context peer", (c.peerIpPort >>> 32) == LOCALHOST);
    Check.ok("not a cross-cluster call", !c.isCrossClusterCall);
    Check.ok("credentials of a call without them are cleared", staleCredsCleared);

    byte[] big = new byte[200000];
    for (int i = 0; i < big.length; i++) big[i] = (byte) i;
    byte[] rev = RpcNative.sendRequest(b, PROG, 1, big);
    Check.ok("200000-byte echo", rev != null && rev.length == big.length && rev[0] == big[big.length - 1]);
    Check.ok("rejected call gives null", RpcNative.sendRequest(b, PROG, 2, bytes("x")) == null);
    Check.ok("empty reply gives null", RpcNative.sendRequest(b, PROG, 3, bytes("x")) == null);
    Check.ok("unknown program gives null", RpcNative.sendRequest(b, 4999, 1, bytes("x")) == null);
    Check.ok("null request gives null", RpcNative.sendRequest(b, PROG, 1, null) == null);

    // Programs exported after the start: through initAndExport and registerProgramId.
    Check.eq("initAndExport when running gives the port", port,
        RpcNative.initAndExport(0, null, new int[] {LATE_PROG}));
    Check.eq("late program", bytes("ba"), RpcNative.sendRequest(b, LATE_PROG, 1, bytes("ab")));
    RpcNative.registerProgramId(REGISTERED_PROG);
    Check.eq("registered program", bytes("dc"),
        RpcNative.sendRequest(b, REGISTERED_PROG, 1, bytes("cd")));

    // The same server through a binding of several addresses and a source port.
    long b2 = RpcNative.createBindingForIpsWithSrcPort(new int[] {LOCALHOST}, port, port, null, 1);
    Check.eq("binding with a source port", bytes("zy"), RpcNative.sendRequest(b2, PROG, 1, bytes("yz")));
    RpcNative.doNotTimeout(b2);
    RpcNative.setAllowImpersonation(b2);
    Check.eq("after doNotTimeout", bytes("1"), RpcNative.sendRequest(b2, PROG, 1, bytes("1")));
  }

  static void concurrent(int port) throws Exception {
    long b = RpcNative.createBindingFor(LOCALHOST, port, null, 1);
    AtomicInteger good = new AtomicInteger();
    List<Thread> threads = new ArrayList<>();
    for (int t = 0; t < 4; t++) {
      final int id = t;
      Thread th = new Thread(() -> {
        for (int i = 0; i < 50; i++) {
          String s = id + ":" + i;
          byte[] r = RpcNative.sendRequest(b, PROG, 1, bytes(s));
          if (r != null && new StringBuilder(s).reverse().toString().equals(
                  new String(r, StandardCharsets.UTF_8))) {
            good.incrementAndGet();
          }
        }
      });
      threads.add(th);
      th.start();
    }
    for (Thread th : threads) th.join();
    Check.eq("200 concurrent calls answered each with its own reply", 200, good.get());
  }

  static void bindings() {
    Check.eq("no addresses", 0L, RpcNative.createBindingForIps(new int[0], 5660, null, 1));
    Check.eq("null addresses", 0L, RpcNative.createBindingForIps(null, 5660, null, 1));
    int ip = (10 << 24) | 5;
    long b = RpcNative.createBindingForIps(new int[] {ip}, 5660, "c1", 1);
    Check.eq("10.0.0.5:5660", ((long) ip << 32) | 5660, RpcNative.getIpPortFromBinding(b));
  }

  /** A secure CLDB of the test cluster, called without a ticket. */
  static void secureWithoutTicket() throws Exception {
    try (TestCluster tc = TestCluster.start("--secure")) {
      File home = tc.home().toFile();
      String line = tc.readyLine();
      int port = Integer.parseInt(line.substring(5).trim().split("\\s+")[0]);
      JNISecurity.SetClusterOption("velk.test", "secure", "true");
      JNISecurity.SetParsingDone();
      long b = RpcNative.createBindingFor((127 << 24) | 2, port, "velk.test", 0);
      String expected = "You do not have a ticket to communicate with 127.0.0.2:" + port
          + ". Retry after obtaining a new ticket using velklogin";
      Check.throwsWith("call without a ticket", VelkSecurityException.class, expected,
          () -> RpcNative.sendRequest(b, 2345, 190, new byte[0]));
      serverKeyInChild(home, port);
    }
  }

  /**
   * A JVM with a user ticket of the cluster fetches the server key from the secure CLDB; it
   * must equal the key the cluster made.
   */
  static void serverKeyInChild(File home, int port) throws Exception {
    File report = File.createTempFile("serverkey", ".txt");
    report.deleteOnExit();
    ProcessBuilder pb = new ProcessBuilder(System.getenv("VELK_JAVA"), "-Xcheck:jni",
        "-Djava.library.path=" + System.getenv("VELK_LIBDIR"), "-cp",
        System.getenv("VELK_JNI_CLASSPATH"), "jnitest.RpcTest", "serverkey",
        String.valueOf(port), report.getPath());
    pb.environment().put("VELK_HOME", home.getPath());
    pb.environment().put("VELK_TICKETFILE_LOCATION", home.getPath() + "/tickets/valid");
    pb.redirectOutput(ProcessBuilder.Redirect.INHERIT).redirectError(ProcessBuilder.Redirect.INHERIT);
    Check.eq("server key child", 0, pb.start().waitFor());
    List<String> lines = Files.readAllLines(report.toPath());
    Check.eq("PopulateServerKeyAndTicket", "0", lines.isEmpty() ? null : lines.get(0));
    // The key the cluster wrote: one Base64 line of the key-file encoding of a Key message.
    String text = Files.readAllLines(new File(home, "conf/velkserver.key").toPath()).get(0).trim();
    byte[] keyMsg = JNISecurity.DecodeDataFromKeyFile(bytes(text), new JNISecurity.MutableErr());
    Check.ok("the cluster's key file decodes", keyMsg != null);
    if (keyMsg == null || lines.size() < 2) return;
    Check.eq("fetched server key", SecurityTest.hexOf(new Wire(keyMsg).bytes(1)), lines.get(1));
  }

  /** The child of serverKeyInChild. */
  static void serverKeyChild(int port, String reportPath) throws Exception {
    java.io.PrintWriter report = new java.io.PrintWriter(new java.io.FileWriter(reportPath));
    RpcNative.init(0, null);
    JNISecurity.SetClusterOption("velk.test", "secure", "true");
    JNISecurity.SetParsingDone();
    long b = RpcNative.createBindingFor((127 << 24) | 2, port, "velk.test", 0);
    report.println(JNISecurity.PopulateServerKeyAndTicket(new long[] {b}, "velk.test"));
    byte[] key = JNISecurity.GetKeyInternal(1, new JNISecurity.MutableErr());
    report.println(key == null ? "none" : SecurityTest.hexOf(key));
    report.close();
  }

  /**
   * A second JVM calls this one over a secure connection with a ticket sealed under this
   * JVM's server key; the server hands the ticket's credentials to Java.
   */
  static void credentialsFromAnotherJvm() throws Exception {
    // This JVM's runtime serves the secure cluster "jc" with its server key.
    byte[] serverKey = new byte[32];
    new java.security.SecureRandom().nextBytes(serverKey);
    Check.eq("server key", 0, JNISecurity.SetKeyInternal(1, serverKey));
    JNISecurity.SetClusterOption("jc", "secure", "true");
    JNISecurity.SetParsingDone();
    int port = RpcNative.initAndExport(0, "jc", new int[] {PROG});
    Check.ok("secure server's port", port > 0);
    startServers();
    File report = File.createTempFile("creds", ".txt");
    report.deleteOnExit();
    List<String> out = Check.run(System.getenv("VELK_JAVA"), "-Xcheck:jni",
        "-Djava.library.path=" + System.getenv("VELK_LIBDIR"), "-cp",
        System.getenv("VELK_JNI_CLASSPATH"), "jnitest.RpcTest", String.valueOf(port),
        SecurityTest.hexOf(serverKey), report.getPath());
    Check.ok("client JVM without JNI warnings",
        out.stream().noneMatch(l -> l.contains("WARNING in native method")));
    List<String> lines = Files.readAllLines(report.toPath());
    Check.eq("client JVM got an answer", 1, lines.size());
    if (lines.size() != 1) return;
    Wire creds = new Wire(SecurityTest.hex(lines.get(0)));
    Check.eq("caller's uid", 4321L, creds.num(1));
    Check.eq("caller's gids", Arrays.asList(7L, 8L), creds.all(2));
    Check.eq("caller's name", "alice", creds.str(4));
  }

  /** The client JVM of credentialsFromAnotherJvm. */
  static void secureClient(int port, byte[] serverKey, String reportPath) throws Exception {
    java.io.PrintWriter report = new java.io.PrintWriter(new java.io.FileWriter(reportPath));
    Check.ok("client runtime", RpcNative.init(0, null) > 0);
    JNISecurity.SetClusterOption("jc", "secure", "true");
    JNISecurity.SetParsingDone();
    long expiry = System.currentTimeMillis() / 1000 + 3600;
    byte[] tk = JNISecurity.GenerateTicketAndKeyUsingServerKeyInternal(1, serverKey, "alice",
        4321, new int[] {7, 8}, expiry, 7200, false, new JNISecurity.MutableErr());
    Check.eq("ticket stored", 0, JNISecurity.SetTicketAndKeyInternal(1, "jc", tk));
    long b = RpcNative.createBindingFor(LOCALHOST, port, "jc", 1);
    byte[] creds = RpcNative.sendRequest(b, PROG, 4, bytes("who"));
    if (creds != null) report.println(SecurityTest.hexOf(creds));
    report.close();
  }

  public static void main(String[] args) throws Exception {
    Check.load();
    if (args.length == 3 && !args[0].equals("serverkey")) {
      secureClient(Integer.parseInt(args[0]), SecurityTest.hex(args[1]), args[2]);
      Check.finish();
      return;
    }
    if (args.length == 3 && args[0].equals("serverkey")) {
      serverKeyChild(Integer.parseInt(args[1]), args[2]);
      return;
    }
    if (args.length == 1) {
      credentialsFromAnotherJvm();
      Check.finish();
      return;
    }
    // The library's start runs the RPC runtime first; raw RPC then reports its real port.
    Check.eq("VelkClient.init", 0,
        VelkClient.init(0, null, false, false, 1, null, 0, 0, 0, 0, 0, 0, 0));
    int port = RpcNative.initAndExport(0, null, new int[] {PROG});
    Check.ok("listening port", port > 0);
    Check.eq("RpcNative.init when running gives the real port", port, RpcNative.init(5555, null));
    startServers();
    bindings();
    loopback(port);
    concurrent(port);
    secureWithoutTicket();
    Check.finish();
  }
}
