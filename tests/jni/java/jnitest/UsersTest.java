package jnitest;

import com.velk.security.UnixUserGroupHelper;
import java.util.Arrays;
import java.util.List;

/** The user and group natives against getent and id. */
public final class UsersTest {
  static final UnixUserGroupHelper H = new UnixUserGroupHelper();

  /** Field i of the getent line of key in db, or null when there is none. */
  static String getent(String db, String key, int i) throws Exception {
    List<String> out = Check.run("getent", db, key);
    return out.isEmpty() ? null : out.get(0).split(":", -1)[i];
  }

  static int[] idGroups(String user) throws Exception {
    String[] parts = Check.run("id", "-G", user).get(0).trim().split("\\s+");
    int[] g = new int[parts.length];
    for (int i = 0; i < parts.length; i++) g[i] = Integer.parseInt(parts[i]);
    Arrays.sort(g);
    return g;
  }

  static int[] sorted(int[] a) {
    int[] c = a.clone();
    Arrays.sort(c);
    return c;
  }

  static void lookups() throws Exception {
    String me = Check.run("id", "-un").get(0).trim();
    for (String user : new String[] {"root", "nobody", "daemon", me}) {
      if (getent("passwd", user, 0) == null) continue;
      int uid = Integer.parseInt(getent("passwd", user, 2));
      Check.eq("getUserId " + user, uid, H.getUserId(user));
      Check.eq("getUsername " + uid, user, H.getUsername(uid));
      Check.eq("getGroups " + user, idGroups(user), sorted(H.getGroups(user)));
      int gid = Integer.parseInt(getent("passwd", user, 3));
      Check.ok("getGroups " + user + " holds the primary gid",
          Arrays.stream(H.getGroups(user)).anyMatch(g -> g == gid));
    }
    for (String group : new String[] {"root", "daemon", "nogroup"}) {
      if (getent("group", group, 0) == null) continue;
      int gid = Integer.parseInt(getent("group", group, 2));
      Check.eq("getGroupId " + group, gid, H.getGroupId(group));
      Check.eq("getGroupname " + gid, group, H.getGroupname(gid));
    }
    Check.eq("getLoggedinUsername", me, H.getLoggedinUsername());
  }

  static void failures() {
    Class<SecurityException> se = SecurityException.class;
    Object[][] cases = {
        {"Unknown username", (Check.Body) () -> H.getUserId("no-such-user-velk")},
        {"Missing username", (Check.Body) () -> H.getUserId(null)},
        {"Unknown username", (Check.Body) () -> H.getGroups("no-such-user-velk")},
        {"Missing username", (Check.Body) () -> H.getGroups(null)},
        {"Unknown groupname", (Check.Body) () -> H.getGroupId("no-such-group-velk")},
        {"Missing groupname", (Check.Body) () -> H.getGroupId(null)},
        {"Unknown uid", (Check.Body) () -> H.getUsername(987654321)},
        {"Unknown gid", (Check.Body) () -> H.getGroupname(987654321)},
        {"Unknown username", (Check.Body) () -> H.setUID("no-such-user-velk")},
        {"Missing username", (Check.Body) () -> H.setUID(null)},
    };
    for (Object[] c : cases) Check.throwsWith((String) c[0], se, (String) c[0], (Check.Body) c[1]);
  }

  /**
   * setUID changes the whole process: it runs in a child JVM, which writes what it saw to a
   * file (the JVM's own warnings may interleave with its standard output).
   */
  static void setUidInChild() throws Exception {
    java.io.File report = java.io.File.createTempFile("setuid", ".txt");
    report.deleteOnExit();
    List<String> out = Check.run(System.getenv("VELK_JAVA"), "-Xcheck:jni",
        "-Djava.library.path=" + System.getenv("VELK_LIBDIR"), "-cp",
        System.getenv("VELK_JNI_CLASSPATH"), "jnitest.UsersTest", report.getPath());
    String expect = Check.run("id", "-u").get(0).trim().equals("0") ? "nobody" : "refused";
    Check.eq("setUID in a child", Arrays.asList("unchanged", expect),
        java.nio.file.Files.readAllLines(report.toPath()));
    Check.ok("child JVM without JNI warnings",
        out.stream().noneMatch(l -> l.contains("WARNING in native method")));
  }

  static void child(String reportPath) throws Exception {
    // Opened before the uid changes: the new user may not open the file.
    java.io.PrintWriter report = new java.io.PrintWriter(new java.io.FileWriter(reportPath));
    List<String> said = new java.util.ArrayList<>();
    String before = H.getLoggedinUsername();
    try {
      H.setUID("no-such-user-velk");
      said.add("no exception");
    } catch (SecurityException e) {
      said.add(before.equals(H.getLoggedinUsername()) ? "unchanged" : "changed");
    }
    try {
      H.setUID("nobody");
      said.add(H.getLoggedinUsername());
    } catch (SecurityException e) {
      said.add("Cannot setuid for the process".equals(e.getMessage()) ? "refused" : "?");
    }
    said.forEach(report::println);
    report.close();
  }

  public static void main(String[] args) throws Exception {
    Check.load();
    if (args.length > 0) {
      child(args[0]);
      return;
    }
    lookups();
    failures();
    setUidInChild();
    Check.finish();
  }
}
