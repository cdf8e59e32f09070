// The metadata calls of the file client fed with file-server replies from the
// input (fake_server.h): one operation, chosen by the first byte, over a
// client of cluster "c1" whose root is 2049.16.2 and which knows the volumes
// "vol1" (root container 3001) and "vol2" (3002):
//   0, 1  the walk of /a/b/c, following the last link or not (PathWalkPlus,
//         Readlink for symbolic links, volume links, other containers)
//   2     the attributes of a file (Getattr), then asked again
//   3, 4  a file and a directory made in a directory (Create, Mkdir; an
//         existing link met by Mkdir is walked or its volume's root taken)
//   5     /a/b/c made with the directories on the way (a walk that stops, then
//         Mkdir for each missing name)
//   6     a directory listed page by page (Readdir, volume roots' Getattr)
//   7     a directory tree removed (walk, Readdir, Unlink, Rmdir, removal of
//         volume links, never into the linked volume)
//   8     rename, unlink, rmdir, symbolic link
//   9     volume links, mounts and the root of a container (VolLinkAdd,
//         VolLinkRemove, VolMount, VolUnmount, GetRoot)
//   10    a snapshot (SnapVolumeV2, its verifier on EEXIST)
//   11    the mount path of a directory (GetPathForFid)
//   12    the layout of a chunk group of a file (GetFidMap), then again after
//         a truncation (Setattr), which drops the cached layout
//   13    a key-value store made, a key looked up, one scan batch, a dangling
//         file made (CreateKvstore, KvstoreLookup, KvstoreScan,
//         CreateDanglingWithTimeout)
//   14    a key-value store scanned batch after batch from key "k" (KvstoreScan)
//   15    the size of a file's name container (ContainerStat)
// Every result is 0 or an error of the server range (or the cross-cluster
// status of a walk). What the client sent is checked against what the replies
// before it said: each walk request resumes where the last reply left it
// (with the unresolved rest, from the other container, the volume's root, or
// the link's target from the root), a walk that succeeds returns the fid its
// last reply gave for the whole path, the directories made on the way chain
// one below the other with the names still missing, a listing asks on from
// the last cookie and returns the entries it was given, and so on per call.
//
// Input: u8 operation, then the replies in call order.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "client/fid_map.h"
#include "client/vel_client.h"
#include "common/errors.h"
#include "fake_server.h"
#include "proto/fileserver.pb.h"

using namespace velk::fs;
using fuzzserver::Fid;

namespace {

constexpr uint16_t kCreateKvstore = 32, kKvLookup = 34, kKvScan = 35, kDangling = 44;
constexpr int kStatusBatchFull = 28;
constexpr uint16_t kGetattr = 1, kGetFidMap = 6, kReaddir = 9, kCreate = 11, kMkdir = 12,
                   kUnlink = 13, kRmdir = 14, kReadlink = 17, kPathWalk = 21, kGetRoot = 63,
                   kContainerStat = 64, kSnapVolumeV2 = 67, kVolLinkRemove = 88, kMkdirSU = 124;
constexpr uint32_t kRootCid = 2049, kVol1 = 3001, kVol2 = 3002;

// One call answered from the input: copies of its request and reply.
struct Call {
  uint16_t proc;
  std::unique_ptr<google::protobuf::MessageLite> req, resp;
  template <typename T>
  const T& Req() const {
    return static_cast<const T&>(*req);
  }
  template <typename T>
  const T& Resp() const {
    return static_cast<const T&>(*resp);
  }
};

bool Same(const FidMsg& a, const FidMsg& b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
}
FidMsg RootOf(uint32_t cid) { return Fid(cid, 16, 2); }
bool SameBytes(const google::protobuf::MessageLite& a, const google::protobuf::MessageLite& b) {
  return a.SerializeAsString() == b.SerializeAsString();
}
void Check(bool ok) {
  if (!ok) __builtin_trap();
}

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') i++;
    size_t j = i;
    while (j < path.size() && path[j] != '/') j++;
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string> Sent(const PathWalkPlusRequest& q) {
  return {q.pathcomponents().begin(), q.pathcomponents().end()};
}

// The walk requests of one walk, from its first: each resumes where the
// reply before it left the walk. Returns the index past the walk's last call.
size_t CheckWalk(const std::vector<Call>& log, size_t at, const FidMsg& start,
                 const std::vector<std::string>& comps, const std::string& cluster) {
  const Call* prev = nullptr;
  std::string target;  // the last link target read after prev
  bool haveTarget = false;
  for (; at < log.size(); at++) {
    const Call& c = log[at];
    if (c.proc == kReadlink) {
      const auto& r = c.Resp<ReadlinkResponse>();
      target = r.symname();
      haveTarget = r.status() == 0;
      continue;
    }
    if (c.proc != kPathWalk) break;
    const auto& q = c.Req<PathWalkPlusRequest>();
    if (prev == nullptr) {
      Check(Same(q.parent(), start) && Sent(q) == comps);
    } else if (!SameBytes(q, *prev->req)) {  // else the same request once more
      const auto& pq = prev->Req<PathWalkPlusRequest>();
      const auto& pr = prev->Resp<PathWalkPlusResponse>();
      const int k = pr.presult_size();
      Check(pr.status() == 0 && k > 0 && k <= pq.pathcomponents_size());
      std::vector<std::string> rest(pq.pathcomponents().begin() + k, pq.pathcomponents().end());
      const PathWalkComponentResult& last = pr.presult(k - 1);
      switch (pr.pstatus()) {
        case WalkAbortedAtContainer:
          Check(Same(q.parent(), last.node()));
          break;
        case WalkAbortedAtVolLink: {
          const std::string& v = last.attr().volname();
          Check(v == "vol1" || v == "vol2");
          Check(Same(q.parent(), RootOf(v == "vol1" ? kVol1 : kVol2)));
          break;
        }
        case WalkAbortedAtSymlink: {
          Check(haveTarget);
          std::string t = target;
          const std::string own = "/velk/" + cluster + "/";
          if (t.compare(0, own.size(), own) == 0) {
            t = t.substr(own.size());
          } else if (t == "/velk/" + cluster) {
            t.clear();
          } else {
            Check(t.compare(0, 6, "/velk/") != 0 && t.compare(0, 9, "velkfs://") != 0);
          }
          std::vector<std::string> next = Components(t);
          if (next.empty()) next.push_back(".");
          next.insert(next.end(), rest.begin(), rest.end());
          rest = next;
          Check(Same(q.parent(), RootOf(kRootCid)));
          break;
        }
        default:
          Check(false);  // the walk had ended
      }
      if (rest.empty()) rest.push_back(".");
      Check(Sent(q) == rest);
    }
    prev = &c;
    haveTarget = false;
  }
  return at;
}

// The last walk call of the log before `end`.
const Call* LastWalk(const std::vector<Call>& log, size_t end) {
  for (size_t i = end; i-- > 0;) {
    if (log[i].proc == kPathWalk) return &log[i];
  }
  return nullptr;
}

bool IsMkdir(const Call& c) { return c.proc == kMkdir || c.proc == kMkdirSU; }

// A walk that ends the path (done, or a last link kept) has one result per
// component it was sent.
bool Whole(const Call& w) {
  return w.Resp<PathWalkPlusResponse>().presult_size() ==
         w.Req<PathWalkPlusRequest>().pathcomponents_size();
}

// A file's attributes as a reply gave them: each field it holds (the
// permission bits of its mode) in the caller's.
void CheckAttrs(const VelClntFileAttr& fa, const AttrMsg& a) {
  Check(!a.has_chunksize() || fa.chunkSize == a.chunksize());
  Check(!a.has_size() || fa.fileSize == a.size());
  Check(!a.has_type() || fa.fileType == a.type());
  Check(!a.has_uid() || fa.uid == static_cast<int32_t>(a.uid()));
  Check(!a.has_gid() || fa.gid == static_cast<int32_t>(a.gid()));
  Check(!a.has_nblocks() || fa.nblocks == a.nblocks());
  Check(!a.has_mode() || (fa.mode & 07777) == static_cast<int32_t>(a.mode() & 07777));
}

bool ResultOk(int rc) { return fuzzserver::InServerRange(rc) || rc == kErrCrossCluster; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzserver::StartInput();
  if (size < 1) return 0;
  const int op = data[0] % 16;
  std::vector<Call> log;
  fuzzserver::Server fs(data + 1, size - 1,
                        [&log](uint16_t proc, const google::protobuf::MessageLite& req,
                               const google::protobuf::MessageLite& resp, const rpc::CallArgs&) {
                          Call c{proc, std::unique_ptr<google::protobuf::MessageLite>(req.New()),
                                 std::unique_ptr<google::protobuf::MessageLite>(resp.New())};
                          c.req->CheckTypeAndMergeFrom(req);
                          c.resp->CheckTypeAndMergeFrom(resp);
                          log.push_back(std::move(c));
                        });
  fuzzserver::Caches caches;
  caches.volumes = {{"vol1", kVol1}, {"vol2", kVol2}};
  VelClient client("c1");
  fuzzserver::AttachClient(&client, &fs, &caches, &fs, kRootCid);
  const FidMsg root = RootOf(kRootCid), dir = Fid(kRootCid, 40, 3), file = Fid(kRootCid, 41, 5);
  int rc = 0;
  switch (op) {
    case 0:
    case 1: {
      const bool followLast = op == 0;
      std::string trail;
      FidMsg got;
      VelClntFileAttr fa;
      rc = client.LookupFid("/a/b/c", nullptr, &trail, &got, followLast, nullptr, &fa, nullptr);
      const size_t end = CheckWalk(log, 0, root, {"a", "b", "c"}, "c1");
      Check(end == log.size());
      if (rc == 0) {
        const Call* w = LastWalk(log, log.size());
        Check(w != nullptr);
        const auto& r = w->Resp<PathWalkPlusResponse>();
        Check(r.pstatus() == WalkDone || (!followLast && r.pstatus() == WalkAbortedAtSymlink));
        Check(Whole(*w));
        const PathWalkComponentResult& last = r.presult(r.presult_size() - 1);
        Check(Same(got, last.node()) && fa.fileSize == last.attr().size());
      } else if (rc == kErrCrossCluster) {
        // The rest of the path after the foreign target, for the caller to walk there.
        const Call* w = LastWalk(log, log.size());
        Check(w != nullptr && !log.empty() && log.back().proc == kReadlink);
        const auto& q = w->Req<PathWalkPlusRequest>();
        const int k = w->Resp<PathWalkPlusResponse>().presult_size();
        std::string want = log.back().Resp<ReadlinkResponse>().symname();
        for (int i = k; i < q.pathcomponents_size(); i++) want += "/" + q.pathcomponents(i);
        Check(trail == want);
      }
      break;
    }
    case 2: {
      VelClntFileAttr fa;
      rc = client.GetAttr(file, &fa, nullptr);
      if (rc == 0) {
        Check(log.size() == 1 && log[0].proc == kGetattr);
        Check(Same(log[0].Req<GetattrRequest>().node(), file));
        const AttrMsg& a = log[0].Resp<GetattrResponse>().attr();
        CheckAttrs(fa, a);
        // Asked again, the file's attributes are the reply's: from the inode
        // the reply left, or from a reply of their own.
        VelClntFileAttr again;
        const int r2 = client.GetAttr(file, &again, nullptr);
        Check(ResultOk(r2));
        if (r2 == 0) {
          CheckAttrs(again, log.size() == 1 ? a : log.back().Resp<GetattrResponse>().attr());
        }
      }
      break;
    }
    case 3: {
      VelClntFileAttr fa, out;
      fa.mode = 0644;
      int err = 0;
      uint64_t nameSize = 0;
      Inode* in = client.Create(dir, "f", fa, "/d/f", &err, &out, &nameSize);
      rc = err;
      if (in != nullptr) {
        const Call& c = log.back();
        Check(c.proc == kCreate && c.Req<CreateRequest>().name() == "f");
        Check(Same(in->primaryFid(), c.Resp<CreateResponse>().child()));
        caches.itab.Release(in);
      }
      break;
    }
    case 4: {
      FidMsg child;
      std::string trail;
      bool notDir = false;
      rc = client.Mkdir(dir, "d", 0, 0755, &child, false, 0, &trail, nullptr, &notDir);
      if (!log.empty()) {
        Check(IsMkdir(log[0]) && log[0].Req<MkdirRequest>().name() == "d" &&
              Same(log[0].Req<MkdirRequest>().parent(), dir));
      }
      if (rc == 0 && !log.empty()) {
        const auto& r = log[0].Resp<MkdirResponse>();
        if (r.status() == 0) Check(Same(child, r.child()));
        if (log.size() > 1 && log[1].proc == kPathWalk) {
          // An existing symbolic link: walked from the directory, its fid the result.
          CheckWalk(log, 1, dir, {"d"}, "c1");
          const Call* w = LastWalk(log, log.size());
          const auto& wr = w->Resp<PathWalkPlusResponse>();
          Check(Whole(*w) && Same(child, wr.presult(wr.presult_size() - 1).node()));
        }
      }
      break;
    }
    case 5: {
      FidMsg got;
      std::string trail;
      rc =
          client.TraverseAndCreateDirs("/a/b", "c", &trail, 0, 0755, &got, false, 0, true, nullptr);
      const size_t walked = CheckWalk(log, 0, root, {"a", "b"}, "c1");
      // A walk that found the whole parent named every component of it.
      if (const Call* done = LastWalk(log, walked)) {
        if (done->Resp<PathWalkPlusResponse>().pstatus() == WalkDone &&
            done->Resp<PathWalkPlusResponse>().status() == 0 && walked < log.size()) {
          Check(Whole(*done));
        }
      }
      // The directories made after the walk stopped, one below the other.
      const Call* w = LastWalk(log, walked);
      bool chained = w != nullptr;
      for (size_t i = walked; i < log.size(); i++) chained = chained && IsMkdir(log[i]);
      if (chained && walked < log.size()) {
        const auto& wq = w->Req<PathWalkPlusRequest>();
        const auto& wr = w->Resp<PathWalkPlusResponse>();
        std::vector<std::string> names;
        for (int i = wr.presult_size(); i < wq.pathcomponents_size(); i++) {
          names.push_back(wq.pathcomponents(i));
        }
        names.push_back("c");
        FidMsg parent =
            wr.presult_size() > 0 ? wr.presult(wr.presult_size() - 1).node() : wq.parent();
        size_t n = 0;
        const Call* prev = nullptr;
        for (size_t i = walked; i < log.size(); i++) {
          const auto& q = log[i].Req<MkdirRequest>();
          if (prev != nullptr && SameBytes(q, *prev->req)) {  // the same call again
            prev = &log[i];
            continue;
          }
          if (prev != nullptr) {
            const auto& pr = prev->Resp<MkdirResponse>();
            Check(pr.status() == 0 || pr.status() == EEXIST);
            parent = pr.child();
          }
          Check(n < names.size() && q.name() == names[n] && Same(q.parent(), parent));
          n++;
          prev = &log[i];
        }
        if (rc == 0) {
          Check(n == names.size());
          Check(Same(got, prev->Resp<MkdirResponse>().child()));
        }
      }
      break;
    }
    case 6: {
      std::vector<VelClntFileAttr> list;
      rc = client.ReaddirPlus(dir, "/d", &list, true, false, false);
      // Each page asks on from the last cookie of the page before it.
      std::vector<std::string> given;
      std::vector<bool> linkAt;  // given[i] is a volume link
      uint64_t cookie = 0;
      const Call* prev = nullptr;
      for (const Call& c : log) {
        if (c.proc != kReaddir) continue;
        const auto& q = c.Req<ReaddirRequest>();
        Check(Same(q.parent(), dir));
        if (prev == nullptr || !SameBytes(q, *prev->req)) Check(q.cookie() == cookie);
        const auto& r = c.Resp<ReaddirResponse>();
        if (r.status() == 0) {
          for (const ReaddirEnt& e : r.ent()) {
            cookie = e.cookie();
            if (e.name() == "." || e.name() == "..") continue;
            given.push_back(e.name());
            linkAt.push_back(e.has_attr() && e.attr().type() == FTVolLink);
          }
        }
        prev = &c;
      }
      if (rc == 0) {
        // The whole listing, in order: every entry given but "." and "..";
        // only a volume link whose volume's root is not found drops out.
        size_t j = 0;
        for (const VelClntFileAttr& a : list) {
          while (j < given.size() && given[j] != a.name) {
            Check(linkAt[j]);
            j++;
          }
          Check(j < given.size());
          j++;
        }
        for (; j < given.size(); j++) Check(linkAt[j]);
      }
      break;
    }
    case 7: {
      rc = client.Rmdirs(dir, "d");
      for (const Call& c : log) {
        FidMsg parent;
        if (c.proc == kReaddir) parent = c.Req<ReaddirRequest>().parent();
        if (c.proc == kUnlink) parent = c.Req<UnlinkRequest>().parent();
        if (c.proc == kRmdir) parent = c.Req<RmdirRequest>().parent();
        if (c.proc == kVolLinkRemove) parent = c.Req<VolLinkRemoveRequest>().parent();
        Check(parent.cid() != kVol1 && parent.cid() != kVol2);  // never into a linked volume
      }
      break;
    }
    case 8: {
      const int results[] = {client.Rename(dir, root, "x", "y"), client.Unlink(dir, "x"),
                             client.Rmdir(dir, "y"), client.createSymlink(dir, "/a/b", "l")};
      for (int r : results) Check(ResultOk(r));
      break;
    }
    case 9: {
      const int results[] = {client.createVolLink("vol1", dir, "v", true, false),
                             client.deleteVolLink(dir, "v"),
                             client.MountVolume(dir, "m", "/m", "vol2", nullptr, 0755),
                             client.UnmountVolume(dir, "m", "vol2", nullptr)};
      for (int r : results) Check(ResultOk(r));
      FidMsg f = RootOf(kVol1);
      const size_t before = log.size();
      rc = client.GetRootInfo(&f);
      if (rc == 0) {
        Check(log.size() == before + 1 && log.back().proc == kGetRoot);
        Check(Same(f, log.back().Resp<GetRootResponse>().fid()));
      }
      break;
    }
    case 10: {
      rc = client.createSnapshot("vol1", 7, kVol1, "s1", false, static_cast<const char*>(nullptr));
      uint64_t verifier = 0;
      bool first = true;
      for (const Call& c : log) {
        if (c.proc != kSnapVolumeV2) continue;
        const uint64_t v = c.Req<SnapVolumeV2Request>().verifier();
        Check(first || v == verifier);  // every try of the call carries its verifier
        verifier = v;
        first = false;
      }
      if (rc == 0) {
        Check(!log.empty() && log.back().proc == kSnapVolumeV2);
        const auto& r = log.back().Resp<SnapVolumeResponse>();
        const bool made = r.status() == 0;
        const bool madeEarlier = r.status() == EEXIST && r.has_snapshotinfo() &&
                                 r.snapshotinfo().verifier() == verifier &&
                                 !r.snapshotinfo().snapshotinprogress();
        Check(made || madeEarlier);
      }
      break;
    }
    case 11: {
      char* path = client.GetMountPath(dir, nullptr);
      std::free(path);
      break;
    }
    case 12: {
      VelClntFileAttr fa;
      fa.fileType = FTRegular;
      fa.fileSize = 1 << 30;
      fa.chunkSize = 65536;
      fa.name = "/f";
      FidMsg pf = file;
      Inode* in = caches.itab.CreateOrUpdate(&pf, &fa, nullptr, true, false, false);
      // The container's server, whose host a chunk with storage gives.
      const uint64_t server = (uint64_t{0x7f000001} << 32) | 5660;
      client.AddIpsToCache(kRootCid, &server, 1);
      const uint64_t chunk = 4u * Fidmap::kMaxFids + 1;  // the second chunk of a group
      const uint64_t at = chunk * fa.chunkSize;
      // The chunk's fid is the one the last GetFidMap reply gave it; a chunk
      // that reply left out is a hole.
      auto layout = [&](size_t from) {
        std::vector<char*> hosts;
        std::vector<uint16_t> ports;
        const char* master = nullptr;
        uint16_t masterPort = 0;
        FidMsg p;
        const int r = client.GetFidMap(in, at, &hosts, &ports, &master, &masterPort, &p);
        Check(hosts.size() == ports.size());
        for (char* h : hosts) std::free(h);
        std::free(const_cast<char*>(master));
        const uint64_t cs = in->ChunkSize();
        if (r != 0 || cs == 0) return r;
        size_t mi = log.size();
        for (size_t i = log.size(); i-- > 0 && mi == log.size();) {
          if (log[i].proc == kGetFidMap) mi = i;
        }
        Check(mi < log.size() && mi >= from);  // asked for, not taken from what was dropped
        const Call* m = &log[mi];
        const auto& q = m->Req<GetFidMapRequest>();
        const auto& rr = m->Resp<GetFidMapResponse>();
        const uint64_t idx = at / cs;
        Check(Same(q.primaryfid(), file) && q.chunkindex() <= idx);
        if (idx - q.chunkindex() < static_cast<uint64_t>(rr.fid_size())) {
          Check(Same(p, rr.fid(static_cast<int>(idx - q.chunkindex()))));
        } else {
          Check(p.cid() == 0);
        }
        return r;
      };
      rc = layout(0);
      if (rc == 0) {
        Check(log[0].proc == kGetFidMap &&
              log[0].Req<GetFidMapRequest>().chunkindex() == chunk - 1);
        // A truncation drops the file's cached layout: the next look is asked again.
        VelClntFileAttr t;
        t.mask = BitMask::TruncateBit;
        t.fileSize = 1 << 29;
        const size_t before = log.size();
        const int truncated = client.SetAttr(file, t);
        Check(ResultOk(truncated));
        rc = layout(truncated == 0 ? before : 0);
      }
      caches.itab.Release(in);
      break;
    }
    case 13: {
      // Each call's result is what its last reply said: 0 only for a reply
      // of status 0 (28 for a full scan batch), with what that reply gave.
      auto last = [&](uint16_t proc, size_t from) -> const Call* {
        Check(log.size() > from && log.back().proc == proc);
        return &log.back();
      };
      VelClntFileAttr fa;
      fa.mode = 0644;
      fa.keytype = VarKey;
      FidMsg parent = dir;
      size_t at = log.size();
      int r = client.CreateKvStore(&parent, "kv", &fa);
      Check(ResultOk(r));
      if (r == 0) {
        const Call* c = last(kCreateKvstore, at);
        Check(c->Resp<CreateKvstoreResponse>().status() == 0 &&
              c->Req<CreateKvstoreRequest>().name() == "kv" &&
              Same(c->Req<CreateKvstoreRequest>().parent(), dir));
      }
      KvStoreKey key;
      key.set_type(VarKey);
      key.set_varkey("k1");
      KvstoreLookupResponse look;
      at = log.size();
      r = client.LookupKV(&file, &key, &look);
      Check(ResultOk(r));
      if (r == 0) {
        const Call* c = last(kKvLookup, at);
        Check(c->Resp<KvstoreLookupResponse>().status() == 0 && SameBytes(look, *c->resp));
        Check(Same(c->Req<KvstoreLookupRequest>().fid(), file) &&
              SameBytes(c->Req<KvstoreLookupRequest>().key(), key));
      }
      KvstoreScanResponse batch;
      at = log.size();
      r = client.ScanKVBatch(&file, &key, nullptr, &batch);
      Check(ResultOk(r));
      if (r == 0) {
        const Call* c = last(kKvScan, at);
        const int st = c->Resp<KvstoreScanResponse>().status();
        Check((st == 0 || st == kStatusBatchFull) && SameBytes(batch, *c->resp));
      }
      CredentialsMsg creds;
      creds.set_uid(1000);
      creds.add_gids(1000);
      FidMsg made;
      at = log.size();
      r = client.CreateDanglingWithTimeout(kRootCid, &file, FTRegular, FileSubType(), &creds,
                                           &made);
      Check(ResultOk(r));
      if (r == 0) {
        const Call* c = last(kDangling, at);
        const auto& cr = c->Resp<CreateDanglingWithTimeoutResponse>();
        Check(cr.status() == 0 && cr.has_child() && Same(made, cr.child()));
        Check(c->Req<CreateDanglingWithTimeoutRequest>().cid() == kRootCid);
      }
      break;
    }
    case 14: {
      KvStoreKey start;
      start.set_type(VarKey);
      start.set_varkey("k");
      KvList list;
      const int maxKeys = 6;
      rc = client.ScanKV(&file, "kv", &start, nullptr, maxKeys, &list);
      // Batch after batch: each asks from the cookie of the batch before it,
      // which lies past that batch's start; the entries are the batches' in
      // order, at most maxKeys of them.
      std::vector<std::string> want;
      const Call* prev = nullptr;
      bool ended = false;
      for (const Call& c : log) {
        Check(c.proc == kKvScan && !ended);
        const auto& q = c.Req<KvstoreScanRequest>();
        const auto& r = c.Resp<KvstoreScanResponse>();
        Check(Same(q.fid(), file));
        if (prev == nullptr) {
          Check(SameBytes(q.startkey(), start));
        } else {
          const auto& pr = prev->Resp<KvstoreScanResponse>();
          const bool prevOk = pr.status() == 0 || pr.status() == kStatusBatchFull;
          if (prevOk) {
            Check(pr.hasmore() && pr.has_cookie() && SameBytes(q.startkey(), pr.cookie()));
            const auto& pq = prev->Req<KvstoreScanRequest>();
            Check(pr.cookie().SerializeAsString() != pq.startkey().SerializeAsString());
          } else {
            Check(SameBytes(q, *prev->req));  // the same batch once more
          }
        }
        if (r.status() == 0 || r.status() == kStatusBatchFull) {
          for (const KvMsg& m : r.kvmsg()) {
            if (static_cast<int>(want.size()) < maxKeys) want.push_back(m.SerializeAsString());
          }
          if (!r.hasmore() || static_cast<int>(want.size()) >= maxKeys) ended = true;
        }
        prev = &c;
      }
      if (rc == 0) {
        Check(list.entries_size() == static_cast<int>(want.size()));
        for (int i = 0; i < list.entries_size(); i++) {
          Check(list.entries(i).SerializeAsString() == want[static_cast<size_t>(i)]);
        }
      }
      break;
    }
    case 15: {
      // The size the last reply gave in blocks of 8 KiB, asked of the
      // file's container; nothing on an error.
      uint64_t nameSize = 1;
      rc = client.GetNameContainerSize(file, &nameSize);
      if (rc == 0) {
        Check(!log.empty() && log.back().proc == kContainerStat);
        const auto& r = log.back().Resp<ContainerStatResponse>();
        Check(log.back().Req<ContainerStatRequest>().cid() == file.cid());
        Check(r.status() == 0 && nameSize == r.nblocks() * 8192);
      } else {
        Check(nameSize == 0);
      }
      break;
    }
    default:
      break;
  }
  Check(ResultOk(rc));
  return 0;
}
