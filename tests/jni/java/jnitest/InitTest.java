package jnitest;

import com.velk.fs.jni.VelkClient;
import com.velk.fs.jni.VelkUserInfo;
import java.util.Arrays;
import java.util.concurrent.CyclicBarrier;

/** The library's start-up and the identity natives of VelkClient. */
public final class InitTest {
  /** The user-name holder init fills. */
  public static final class NameHolder {
    public String username;
  }

  static int init(NameHolder h, int rpcTimeout, String trace) {
    return VelkClient.init(0, trace, false, false, 2, h, rpcTimeout, 0, 0, 0, 0, 0, 0);
  }

  static int[] ids(String... cmd) throws Exception {
    String[] p = Check.run(cmd).get(0).trim().split("\\s+");
    return Arrays.stream(p).mapToInt(Integer::parseInt).sorted().toArray();
  }

  static void startUp() throws Exception {
    String me = Check.run("id", "-un").get(0).trim();
    NameHolder[] holders = {new NameHolder(), new NameHolder()};
    int[] results = new int[2];
    CyclicBarrier together = new CyclicBarrier(2);
    Thread[] threads = new Thread[2];
    for (int i = 0; i < 2; i++) {
      final int k = i;
      threads[i] = new Thread(() -> {
        try {
          together.await();
        } catch (Exception e) {
          throw new RuntimeException(e);
        }
        results[k] = init(holders[k], 0, "DEFAULT");
      });
      threads[i].start();
    }
    for (Thread t : threads) t.join();
    Check.eq("init from two threads at once", "[0, 0]", Arrays.toString(results));
    Check.eq("user name of the first holder", me, holders[0].username);
    Check.eq("user name of the second holder", me, holders[1].username);
    NameHolder h = new NameHolder();
    Check.eq("a second init with other settings", 0, init(h, 100, "debug"));
    Check.eq("the second init fills its holder", me, h.username);
    Check.eq("init without a holder", 0, init(null, 0, null));
    Check.eq("init with a holder of another class", 0,
        VelkClient.init(0, null, false, false, 1, "not a holder", 0, 0, 0, 0, 0, 0, 0));
  }

  static void userInfo() throws Exception {
    int myUid = ids("id", "-u")[0];
    int myGid = ids("id", "-g")[0];
    VelkUserInfo own = new VelkUserInfo("nobody", false, -7, null);
    Check.eq("GetUserInfo of the caller", 0, VelkClient.GetUserInfo(own));
    Check.eq("caller's uid, whatever userName says", myUid, own.GetUserID());
    Check.ok("caller's groups hold its gid",
        own.GetGroupIDList() != null && Arrays.stream(own.GetGroupIDList()).anyMatch(g -> g == myGid));

    VelkUserInfo other = new VelkUserInfo("nobody", true, -7, null);
    Check.eq("GetUserInfo of an impersonated user", 0, VelkClient.GetUserInfo(other));
    Check.eq("impersonated uid", ids("id", "-u", "nobody")[0], other.GetUserID());
    int[] got = other.GetGroupIDList().clone();
    Arrays.sort(got);
    Check.eq("impersonated groups", ids("id", "-G", "nobody"), got);

    int[] preset = {42};
    VelkUserInfo unknown = new VelkUserInfo("no-such-user-velk", true, -7, preset);
    Check.eq("GetUserInfo of an unknown user", -1, VelkClient.GetUserInfo(unknown));
    Check.ok("unknown user leaves the object", unknown.GetUserID() == -7
        && unknown.GetGroupIDList() == preset && preset[0] == 42);
    Check.eq("GetUserInfo of null", -1, VelkClient.GetUserInfo(null));
    VelkUserInfo noName = new VelkUserInfo(null, false, -7, null);
    Check.eq("GetUserInfo without a user name", -1, VelkClient.GetUserInfo(noName));
  }

  static void spoofAndCleanup() {
    Check.eq("initSpoofedUser", 0, VelkClient.initSpoofedUser("alice", 10, "staff", 20));
    Check.eq("initSpoofedUser again", 0, VelkClient.initSpoofedUser("bob", 11, null, 21));
    VelkClient.cleanup();
  }

  public static void main(String[] args) throws Exception {
    Check.load();
    if (args.length > 0) {
      // A host whose contract classes lack one: the expected result of init.
      int expected = Integer.parseInt(args[0]);
      Check.eq("init of a host with a class missing", expected, init(new NameHolder(), 0, null));
      Check.eq("init of that host again", expected, init(null, 0, null));
      Check.finish();
      return;
    }
    // GetUserInfo before init makes the basic start itself.
    userInfo();
    startUp();
    userInfo();
    spoofAndCleanup();
    Check.finish();
  }
}
