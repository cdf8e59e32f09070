package jnitest;

import com.velk.security.JNISecurity;
import com.velk.security.JNISecurity.MutableErr;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.security.SecureRandom;
import java.util.Arrays;
import java.util.Base64;
import javax.crypto.Cipher;
import javax.crypto.spec.GCMParameterSpec;
import javax.crypto.spec.SecretKeySpec;

/** The security natives against javax.crypto, MessageDigest and java.util.Base64. */
public final class SecurityTest {
  private static final SecureRandom RNG = new SecureRandom();

  static byte[] random(int n) {
    byte[] b = new byte[n];
    RNG.nextBytes(b);
    return b;
  }

  /** Opens an envelope (IV 16 | ciphertext | tag 16) with javax.crypto. */
  static byte[] javaOpen(byte[] key, byte[] env) throws Exception {
    Cipher c = Cipher.getInstance("AES/GCM/NoPadding");
    c.init(Cipher.DECRYPT_MODE, new SecretKeySpec(key, "AES"),
        new GCMParameterSpec(128, env, 0, 16));
    return c.doFinal(env, 16, env.length - 16);
  }

  static byte[] javaSeal(byte[] key, byte[] plain) throws Exception {
    byte[] iv = random(16);
    Cipher c = Cipher.getInstance("AES/GCM/NoPadding");
    c.init(Cipher.ENCRYPT_MODE, new SecretKeySpec(key, "AES"), new GCMParameterSpec(128, iv));
    byte[] ct = c.doFinal(plain);
    byte[] env = new byte[16 + ct.length];
    System.arraycopy(iv, 0, env, 0, 16);
    System.arraycopy(ct, 0, env, 16, ct.length);
    return env;
  }

  static String hexOf(byte[] b) {
    StringBuilder sb = new StringBuilder();
    for (byte x : b) sb.append(String.format("%02x", x));
    return sb.toString();
  }

  static byte[] hex(String s) {
    byte[] b = new byte[s.length() / 2];
    for (int i = 0; i < b.length; i++) b[i] = (byte) Integer.parseInt(s.substring(2 * i, 2 * i + 2), 16);
    return b;
  }

  static void envelope() throws Exception {
    byte[] key = random(32);
    for (int n : new int[] {1, 15, 16, 17, 1000, 70000}) {
      byte[] plain = random(n);
      MutableErr err = new MutableErr();
      byte[] env = JNISecurity.Encrypt(key, plain, err);
      Check.eq("Encrypt length " + n, n + 32, env == null ? -1 : env.length);
      Check.eq("javax opens Encrypt of " + n, plain, javaOpen(key, env));
      Check.eq("Decrypt of a javax envelope of " + n, plain,
          JNISecurity.Decrypt(key, javaSeal(key, plain), err));
    }
    MutableErr err = new MutableErr();
    Check.eq("Encrypt of nothing", 0, JNISecurity.Encrypt(key, new byte[0], err).length);

    byte[] env = JNISecurity.Encrypt(key, "secret".getBytes(StandardCharsets.UTF_8), err);
    // Each case must give null and hand the code to the holder.
    byte[] tampered = env.clone();
    tampered[20] ^= 1;
    Object[][] bad = {
        {"tampered", key, tampered, 22},
        {"wrong key", random(32), env, 22},
        {"short envelope", key, Arrays.copyOf(env, 31), 22},
        {"empty envelope", key, new byte[0], 22},
        {"16-byte key", Arrays.copyOf(key, 16), env, 22},
        {"null key", null, env, 22},
        {"null data", key, null, 22},
    };
    for (Object[] c : bad) {
      MutableErr e = new MutableErr();
      byte[] out = JNISecurity.Decrypt((byte[]) c[1], (byte[]) c[2], e);
      Check.ok("Decrypt " + c[0] + " gives null", out == null);
      Check.eq("Decrypt " + c[0] + " code", c[3], e.GetValue());
    }
    MutableErr e = new MutableErr();
    Check.ok("Encrypt with a bad key", JNISecurity.Encrypt(new byte[5], env, e) == null);
    Check.eq("Encrypt with a bad key code", 22, e.GetValue());
    Check.ok("Decrypt with no holder", JNISecurity.Decrypt(key, tampered, null) == null);
  }

  static void randomAndHash() throws Exception {
    byte[] b = new byte[64];
    JNISecurity.GenerateRandomBlock(b);
    Check.ok("GenerateRandomBlock fills", !Arrays.equals(b, new byte[64]));
    Check.ok("GenerateRandomNumber differs",
        JNISecurity.GenerateRandomNumber() != JNISecurity.GenerateRandomNumber());
    byte[] abc = "abc".getBytes(StandardCharsets.US_ASCII);
    MessageDigest md = MessageDigest.getInstance("SHA-256");
    Check.eq("GetHash abc", md.digest(abc), JNISecurity.GetHash(7, abc));
    byte[] big = random(100000);
    Check.eq("GetHash 100000 bytes", md.digest(big), JNISecurity.GetHash(0, big));
    Check.eq("Initialize", 0, JNISecurity.Initialize());
  }

  static void keyFiles() throws Exception {
    // The file key of this test run (VELK_FILE_KEY in the environment).
    byte[] fileKey = hex(System.getenv("VELK_FILE_KEY"));
    for (int n : new int[] {0, 1, 2, 3, 100}) {
      byte[] data = random(n);
      MutableErr err = new MutableErr();
      byte[] text = JNISecurity.EncodeDataForWritingToKeyFile(data, err);
      byte[] env = Base64.getDecoder().decode(text);
      if (n > 0) Check.eq("key-file text opens with javax, " + n, data, javaOpen(fileKey, env));
      Check.eq("key-file round trip " + n, data, JNISecurity.DecodeDataFromKeyFile(text, err));
    }
    // Text from the Java side decodes too.
    byte[] data = random(40);
    byte[] text = Base64.getEncoder().encode(javaSeal(fileKey, data));
    Check.eq("javax key-file text decodes", data,
        JNISecurity.DecodeDataFromKeyFile(text, new MutableErr()));
    MutableErr err = new MutableErr();
    Check.ok("not Base64", JNISecurity.DecodeDataFromKeyFile("@@@@".getBytes(), err) == null);
    Check.ok("not Base64 code", err.GetValue() != 0);
  }

  static void keyStore() throws Exception {
    MutableErr err = new MutableErr();
    Check.ok("no key of type 1", JNISecurity.GetKeyInternal(1, err) == null);
    Check.eq("no key of type 1 code", 2, err.GetValue());
    err = new MutableErr();
    Check.ok("key type 9", JNISecurity.GetKeyInternal(9, err) == null);
    Check.eq("key type 9 code", 22, err.GetValue());
    byte[] key = random(32);
    Check.eq("SetKeyInternal(4) returns 0", 0, JNISecurity.SetKeyInternal(4, key));
    Check.eq("SetKeyInternal(1) returns 0", 0, JNISecurity.SetKeyInternal(1, key));
    Check.eq("GetKeyInternal(1)", key, JNISecurity.GetKeyInternal(1, new MutableErr()));
    Check.eq("SetKeyFileInternal of a bad type", 22, JNISecurity.SetKeyFileInternal(7, "/x"));
    Check.ok("SetKeyFileInternal of a missing file",
        JNISecurity.SetKeyFileInternal(0, "/nonexistent/key") != 0);
  }

  static void tickets() throws Exception {
    byte[] serverKey = random(32);
    JNISecurity.SetKeyInternal(1, serverKey);
    JNISecurity.SetKeyInternal(2, serverKey);
    final long expiry = System.currentTimeMillis() / 1000 + 3600;
    MutableErr err = new MutableErr();
    byte[] tk = JNISecurity.GenerateTicketAndKeyInternal(1, "alice", 1234, new int[] {5, 6},
        expiry, 7200, false, err);
    Check.ok("GenerateTicketAndKey", tk != null);
    Wire t = new Wire(tk);
    Wire creds = t.msg(3);
    Check.eq("ticket creds uid", 1234L, creds.num(1));
    Check.eq("ticket creds name", "alice", creds.str(4));
    Check.eq("user key length", 32, t.msg(2).bytes(1).length);
    // The sealed ticket: descriptor length, descriptor, envelope under the server key.
    byte[] sealed = t.bytes(1);
    int d = sealed[0] & 0xff;
    byte[] plain = javaOpen(serverKey, Arrays.copyOfRange(sealed, 1 + d, sealed.length));
    Wire ticket = new Wire(plain);
    Check.eq("sealed ticket uid", 1234L, ticket.msg(1).num(1));
    Check.eq("sealed ticket gids", Arrays.asList(5L, 6L), ticket.msg(1).all(2));
    Check.eq("sealed ticket user key", t.msg(2).bytes(1), ticket.msg(2).bytes(1));

    byte[] decrypted = JNISecurity.DecryptTicketInternal(sealed, new MutableErr());
    Check.eq("DecryptTicket gives the sealed ticket", plain, decrypted);
    err = new MutableErr();
    Check.ok("DecryptTicket of garbage", JNISecurity.DecryptTicketInternal(random(80), err) == null);
    Check.ok("DecryptTicket of garbage code", err.GetValue() != 0);

    byte[] withKey = JNISecurity.GenerateTicketAndKeyUsingServerKeyInternal(2, serverKey, null,
        77, new int[0], expiry, 7200, true, new MutableErr());
    byte[] sealed2 = new Wire(withKey).bytes(1);
    Wire t2 = new Wire(javaOpen(serverKey,
        Arrays.copyOfRange(sealed2, 1 + (sealed2[0] & 0xff), sealed2.length)));
    Check.eq("ticket with a given key: uid", 77L, t2.msg(1).num(1));
    Check.eq("ticket with a given key: external", 1L, t2.num(6));

    byte[] renewed = JNISecurity.RenewTicketAndKeyInternal(1, tk, expiry + 60, new MutableErr());
    Check.ok("RenewTicketAndKey", renewed != null);
    Check.eq("renewed ticket's user", 1234L, new Wire(renewed).msg(3).num(1));

    // Stored per cluster and read back.
    Check.eq("SetTicketAndKey", 0, JNISecurity.SetTicketAndKeyInternal(1, "c1", tk));
    Check.eq("GetTicketAndKeyForCluster", tk,
        JNISecurity.GetTicketAndKeyForClusterInternal(1, "c1", new MutableErr()));
    err = new MutableErr();
    Check.ok("no ticket for c2",
        JNISecurity.GetTicketAndKeyForClusterInternal(1, "c2", err) == null);
    Check.eq("no ticket for c2 code", 2, err.GetValue());

    // Refusals: unparsable tickets give 74, key types outside 0..3 give 22.
    Object[][] refusals = {
        {"renew garbage", 74, (Refused) e -> JNISecurity.RenewTicketAndKeyInternal(1, new byte[] {(byte) 0xff}, 1, e)},
        {"renew type 4", 22, (Refused) e -> JNISecurity.RenewTicketAndKeyInternal(4, tk, 1, e)},
        {"generate type -1", 22, (Refused) e -> JNISecurity.GenerateTicketAndKeyInternal(-1, "a", 1, new int[0], 1, 1, false, e)},
        {"generate null gids", 22, (Refused) e -> JNISecurity.GenerateTicketAndKeyInternal(1, "a", 1, null, 1, 1, false, e)},
        {"generate with key type 5", 22, (Refused) e -> JNISecurity.GenerateTicketAndKeyUsingServerKeyInternal(5, serverKey, "a", 1, new int[0], 1, 1, false, e)},
        {"get ticket type 4", 22, (Refused) e -> JNISecurity.GetTicketAndKeyForClusterInternal(4, "c1", e)},
    };
    for (Object[] c : refusals) {
      MutableErr e = new MutableErr();
      Check.ok(c[0] + " gives null", ((Refused) c[2]).call(e) == null);
      Check.eq(c[0] + " code", c[1], e.GetValue());
    }
    Check.eq("SetTicketAndKey garbage", 74,
        JNISecurity.SetTicketAndKeyInternal(1, "c1", new byte[] {(byte) 0xff}));
    Check.eq("SetTicketAndKey type 4", 22, JNISecurity.SetTicketAndKeyInternal(4, "c1", tk));
    Check.ok("SetTicketAndKeyFile of a missing file",
        JNISecurity.SetTicketAndKeyFileInternal("/nonexistent/tickets") != 0);
    Check.eq("GetUserTicketAndKeyFileLocation", System.getenv("VELK_TICKETFILE_LOCATION"),
        JNISecurity.GetUserTicketAndKeyFileLocation());
  }

  interface Refused {
    byte[] call(MutableErr e);
  }

  static void options() {
    Class<IllegalArgumentException> iae = IllegalArgumentException.class;
    // Before parsing is done (nothing has set an option yet).
    Check.ok("parsing not done", !JNISecurity.IsParsingDone());
    Object[][] early = {
        {"IsSecurityEnabled", (Check.Body) () -> JNISecurity.IsSecurityEnabled("c1")},
        {"IsKerberosEnabled", (Check.Body) () -> JNISecurity.IsKerberosEnabled("c1")},
        {"GetCldbHttpsPort", (Check.Body) () -> JNISecurity.GetCldbHttpsPort("c1")},
        {"GetCldbPrincipal", (Check.Body) () -> JNISecurity.GetCldbPrincipal("c1")},
        {"GetClusterOption", (Check.Body) () -> JNISecurity.GetClusterOption("c1", "secure")},
    };
    for (Object[] c : early) {
      Check.throwsWith(c[0] + " early", iae, "JNISecurity_" + c[0] + ": called before Parsing Done",
          (Check.Body) c[1]);
    }
    Object[][] nulls = {
        {"IsSecurityEnabled", (Check.Body) () -> JNISecurity.IsSecurityEnabled(null)},
        {"IsKerberosEnabled", (Check.Body) () -> JNISecurity.IsKerberosEnabled(null)},
        {"GetCldbHttpsPort", (Check.Body) () -> JNISecurity.GetCldbHttpsPort(null)},
        {"GetCldbPrincipal", (Check.Body) () -> JNISecurity.GetCldbPrincipal(null)},
        {"GetClusterOption", (Check.Body) () -> JNISecurity.GetClusterOption(null, "secure")},
        {"GetClusterOption", (Check.Body) () -> JNISecurity.GetClusterOption("c1", null)},
        {"SetClusterOption", (Check.Body) () -> JNISecurity.SetClusterOption("c1", "secure", null)},
        {"SetClusterOption", (Check.Body) () -> JNISecurity.SetClusterOption(null, "secure", "true")},
        {"PopulateServerKeyAndTicket", (Check.Body) () -> JNISecurity.PopulateServerKeyAndTicket(new long[] {1}, null)},
    };
    for (Object[] c : nulls) {
      Check.throwsWith(c[0] + " null", iae, "JNISecurity_" + c[0] + ": NULL cluster name argument",
          (Check.Body) c[1]);
    }
    Object[][] others = {
        {"JNISecurity_PopulateServerKeyAndTicket: No Bindings passed in argument",
            (Check.Body) () -> JNISecurity.PopulateServerKeyAndTicket(new long[0], "c1")},
        {"JNISecurity_PopulateServerKeyAndTicket: No Bindings passed in argument",
            (Check.Body) () -> JNISecurity.PopulateServerKeyAndTicket(null, "c1")},
        {"JNISecurity_BlacklistAndCloseConnections: No user ids to be blacklisted.",
            (Check.Body) () -> JNISecurity.BlacklistAndCloseConnections(new int[0], new long[] {1}, false)},
        {"JNISecurity_BlacklistAndCloseConnections: No blacklisting times specified.",
            (Check.Body) () -> JNISecurity.BlacklistAndCloseConnections(new int[] {1}, null, false)},
        {"JNISecurity_BlacklistAndCloseConnections: Number of user ids does not equal number of blacklist times passed",
            (Check.Body) () -> JNISecurity.BlacklistAndCloseConnections(new int[] {1, 2}, new long[] {1}, false)},
        {null, (Check.Body) () -> JNISecurity.RemoveFromBlacklist(null)},
    };
    for (Object[] c : others) {
      Check.throwsWith(String.valueOf(c[0]), iae, (String) c[0], (Check.Body) c[1]);
    }

    Check.eq("SetClusterOption secure", 0, JNISecurity.SetClusterOption("c1", "secure", "true"));
    Check.eq("SetClusterOption cldbHttpsPort", 0,
        JNISecurity.SetClusterOption("c1", "cldbHttpsPort", "7443"));
    Check.eq("SetClusterOption cldbPrincipal", 0,
        JNISecurity.SetClusterOption("c1", "cldbPrincipal", "velk/cldb@REALM"));
    Check.eq("SetClusterOption unknown key", 22, JNISecurity.SetClusterOption("c1", "nope", "1"));
    JNISecurity.SetParsingDone();
    Check.ok("parsing done", JNISecurity.IsParsingDone());
    Check.ok("c1 secure", JNISecurity.IsSecurityEnabled("c1"));
    Check.ok("c2 not secure", !JNISecurity.IsSecurityEnabled("c2"));
    Check.ok("c1 no kerberos", !JNISecurity.IsKerberosEnabled("c1"));
    Check.eq("c1 https port", 7443, JNISecurity.GetCldbHttpsPort("c1"));
    Check.eq("c1 principal", "velk/cldb@REALM", JNISecurity.GetCldbPrincipal("c1"));
    Check.eq("c1 option", "true", JNISecurity.GetClusterOption("c1", "secure"));
  }

  public static void main(String[] args) throws Exception {
    Check.load();
    options();
    envelope();
    randomAndHash();
    keyFiles();
    keyStore();
    tickets();
    Check.finish();
  }
}
