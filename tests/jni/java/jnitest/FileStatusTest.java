package jnitest;

import com.velk.fs.jni.JNIBlockLocation;
import com.velk.fs.jni.JNIFileStatus;
import com.velk.fs.jni.JNIFsStatus;
import java.util.Arrays;

/**
 * The Java objects the file natives return, built from chosen records. Argument "nofs": the host
 * has no JNIFsStatus class.
 */
public final class FileStatusTest {
  static final int FT_REGULAR = 1;
  static final int FT_DIRECTORY = 2;
  static final int FT_KVSTORE = 5;

  static JNIFileStatus status(String cluster, String path, boolean slash, String auth, int uid,
      int type, int subType, int compressor) {
    return (JNIFileStatus) StatusProbe.fileStatus(cluster, path, slash, auth, null, uid, 0, type,
        subType, compressor, 3, 0755, null);
  }

  static void fileStatus() {
    String path = "/a/b";
    JNIFileStatus s = (JNIFileStatus) StatusProbe.fileStatus("c1", path, false, "velkfs://h",
        "/target", 0, 0, FT_REGULAR, 0, 2, 0x18003, 0x1c9ed, "vol.x");
    Check.eq("size", 1L << 40, s.fileSize);
    Check.ok("regular: no directory, no table", !s.isDirectory && !s.isTable);
    Check.eq("replication as a 16-bit signed value", (int) (short) 0x8003, s.replication);
    Check.eq("chunk size", 256L << 20, s.chunkSize);
    Check.eq("mtime", 1700000000123L, s.mtime);
    Check.eq("atime", 1700000000456L, s.atime);
    Check.eq("mode: low 16 bits", (short) 0xc9ed, s.mode);
    Check.eq("owner of uid 0", "root", s.owner);
    Check.eq("group of gid 0", "root", s.group);
    Check.eq("authority given", "velkfs://h", s.authority);
    Check.eq("symlink target", "/target", s.symlink);
    Check.ok("path: the caller's string itself", s.path == path);
    Check.ok("canCompress", !s.canCompress);
    Check.eq("compression of type 2", "lz4", s.compression);
    Check.eq("fid", "2049.32.65538", s.cid + "." + s.cinum + "." + s.uniq);
    Check.eq("volume name", "vol.x", s.volumeName);
    Check.eq("volume fid", "7.16.-1", s.volCid + "." + s.volCinum + "." + s.volUniq);
    Check.eq("volume link type: mirror", 2, s.volLinkType);
    Check.ok("wire security", s.wireSecurityEnabled);

    JNIFileStatus plain = status("c1", path, false, null, 0, FT_REGULAR, 0, 0);
    Check.ok("no volume link", plain.volumeName == null && plain.volCid == 0
        && plain.volCinum == 0 && plain.volUniq == 0 && plain.volLinkType == 0);
    Check.ok("no symlink, no authority of a client without one",
        plain.symlink == null && plain.authority == null);
    Check.eq("empty authority text: the client's", null,
        status("c1", path, false, "", 0, FT_REGULAR, 0, 0).authority);

    // An owner the user database does not know is its decimal text.
    Check.eq("owner of an unknown uid", "54321",
        status("c1", path, false, null, 54321, FT_REGULAR, 0, 0).owner);

    Object[][] types = {
        // type, subtype, directory, table
        {FT_DIRECTORY, 0, true, false},
        {FT_KVSTORE, 1, false, true},
        {FT_KVSTORE, 2, false, false},
        {3, 0, false, false},
    };
    for (Object[] t : types) {
      JNIFileStatus x = status("c1", path, false, null, 0, (Integer) t[0], (Integer) t[1], 0);
      Check.eq("type " + t[0] + "/" + t[1] + ": directory", t[2], x.isDirectory);
      Check.eq("type " + t[0] + "/" + t[1] + ": table", t[3], x.isTable);
    }

    Object[][] slash = {
        // cluster, path text, status path
        {"c1", "/a/b", "/velk/c1//a/b"},
        {"c1", "rel", "/velk/c1/rel"},
        {"other.cluster", "", "/velk/other.cluster/"},
        {null, "/a", "/a"},
    };
    for (Object[] c : slash) {
      Check.eq("needSlashVelk " + c[0] + " " + c[1], c[2],
          status((String) c[0], (String) c[1], true, null, 0, FT_REGULAR, 0, 0).path);
    }
    char[] longName = new char[5000];
    Arrays.fill(longName, 'x');
    String cut = status("c1", "/" + new String(longName), true, null, 0, FT_REGULAR, 0, 0).path;
    Check.eq("status path cut at 4095 characters", 4095, cut.length());
    Check.ok("cut path keeps its prefix", cut.startsWith("/velk/c1//xxx"));
  }

  static void compression() {
    String[] names = {"default", "lzf", "lz4", "zlib"};
    for (int t = 0; t < names.length; t++) {
      Check.eq("name of type " + t, names[t], StatusProbe.compressionName(t));
      Check.eq("type of " + names[t], t, StatusProbe.compressionId(names[t]));
    }
    for (int t : new int[] {4, 31, 255, -1}) {
      Check.eq("name of type " + t, "unknown", StatusProbe.compressionName(t));
    }
    Check.eq("compression of type 31 in a status", "unknown",
        status("c1", "/f", false, null, 0, FT_REGULAR, 0, 31).compression);
    for (String bad : new String[] {"unknown", "LZF", "lz", "lz4x", "", "default "}) {
      Check.eq("refused name '" + bad + "'", -100, StatusProbe.compressionId(bad));
    }
    Check.eq("null name", -100, StatusProbe.compressionId(null));
  }

  static void blockLocations() {
    String longHost = "h".repeat(80);
    JNIBlockLocation b = (JNIBlockLocation) StatusProbe.blockLocation(
        new String[] {"fs1.example", "10.0.0.5", longHost}, new int[] {5660, 65535, 1},
        "10.0.0.5:65535", 1L << 33, 256L << 20, 2049, 48, 7, 12);
    Check.eq("names", Arrays.asList("fs1.example:5660", "10.0.0.5:65535",
        longHost.substring(0, 63)), Arrays.asList(b.names));
    Check.eq("hosts", Arrays.asList("fs1.example", "10.0.0.5", longHost), Arrays.asList(b.hosts));
    Check.eq("master", "10.0.0.5:65535", b.master);
    Check.eq("offset", 1L << 33, b.offset);
    Check.eq("length", 256L << 20, b.length);
    Check.eq("chunk fid", "2049.48.7", b.cid + "." + b.cinum + "." + b.uniq);
    Check.eq("disk blocks", 12L, b.numBlocks);

    JNIBlockLocation none = (JNIBlockLocation) StatusProbe.blockLocation(new String[0],
        new int[0], "", 0, 0, 0, 0, 0, 0);
    Check.ok("no replicas: two empty arrays",
        none.names.length == 0 && none.hosts.length == 0 && "".equals(none.master));
    Check.ok("fewer ports than hosts: no object", StatusProbe.blockLocation(
        new String[] {"a", "b"}, new int[] {1}, "a:1", 0, 0, 1, 1, 1, 0) == null);
  }

  static void fsStatus(boolean hostHasClass) {
    Object o = StatusProbe.fsStatus(100L << 20, 30L << 20);
    if (!hostHasClass) {
      Check.ok("no JNIFsStatus class: null", o == null);
      return;
    }
    JNIFsStatus s = (JNIFsStatus) o;
    Check.eq("capacity", 100L << 20, s.capacity);
    Check.eq("used", 30L << 20, s.used);
    Check.eq("remaining", 70L << 20, s.remaining);
  }

  public static void main(String[] args) throws Exception {
    boolean noFs = args.length > 0 && args[0].equals("nofs");
    Check.eq("cache classes", 0, StatusProbe.cacheClasses());
    if (!noFs) {
      fileStatus();
      compression();
      blockLocations();
    }
    fsStatus(!noFs);
    Check.finish();
  }
}
