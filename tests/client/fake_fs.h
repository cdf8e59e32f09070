// An in-memory file server and metadata caches for the file client's unit
// tests: directories spread over containers, symbolic links and volume links,
// answering GetAttr, SetAttr, Readlink and PathWalkPlus by the walk rules the
// client relies on. Requests are checked to arrive at the binding of the
// container they address.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "client/client_caches.h"
#include "client/retry.h"
#include "proto/fileserver.pb.h"

namespace velk::fs::testing {

using Key = std::tuple<uint32_t, uint32_t, uint32_t>;
// All three parts take part in the key, so a fid that differs in uniq alone names another node.
inline Key K(const FidMsg& f) { return {f.cid(), f.cinum(), f.uniq()}; }
inline FidMsg F(uint32_t cid, uint32_t cinum, uint32_t uniq) {
  FidMsg f;
  f.set_cid(cid);
  f.set_cinum(cinum);
  f.set_uniq(uniq);
  return f;
}
// A made-up pointer that carries the container number, for example 0x5000 for container 5. It is
// good for comparing and must not be dereferenced.
inline RpcBinding* BindingOf(uint32_t cid) {
  return reinterpret_cast<RpcBinding*>(static_cast<uintptr_t>(cid) << 12);
}

// One struct serves every file type, and type decides which of the other fields matter. A default
// Node is an empty directory with mode 0755.
struct Node {
  FileType type = FTDirectory;
  std::map<std::string, FidMsg> children;
  std::string target;   // symbolic link
  std::string volName;  // volume link
  int volType = 0;
  uint32_t mode = 0755, uid = 0, gid = 0;
  FileTimeMsg mtime, atime;
  bool abortOnError = false;  // a walk through here answers status 0, pstatus 5
  uint64_t chunkSize = 0;     // sent when not 0
};

// Plays both the router and the server: GetBinding hands out BindingOf(cid), and Send compares it
// with the container in a walk or readlink request. Directories hold the fids of their children
// while the nodes themselves sit in one map, so a rename moves a name and leaves the fid alone.
// There is no lock, so calls must not overlap.
class FakeFs : public FsSender, public ContainerRoutes {
 public:
  // A volume whose root directory lives in container cid.
  FidMsg AddVolume(const std::string& name, uint32_t cid) {
    volumes[name] = cid;
    // The root is cinum 16, uniq 2 in its container, so adding a second volume with the same cid
    // would replace the first root with an empty directory.
    FidMsg root = F(cid, 16, 2);
    nodes[K(root)] = Node{};
    return root;
  }
  FidMsg Add(const FidMsg& dir, const std::string& name, Node n, uint32_t cid = 0) {
    // Without a cid the child lives in its parent's container. Passing another one creates a
    // container boundary: under a directory in 2049, cid 2050 gives the first added node the fid
    // 2050.100.1, and a walk that goes on below such a directory has to stop there.
    uint32_t c = cid ? cid : dir.cid();
    FidMsg f = F(c, nextInum_++, 1);
    nodes[K(f)] = std::move(n);
    nodes[K(dir)].children[name] = f;
    return f;
  }
  FidMsg Dir(const FidMsg& dir, const std::string& name, uint32_t cid = 0) {
    return Add(dir, name, Node{}, cid);
  }
  FidMsg File(const FidMsg& dir, const std::string& name) {
    Node n;
    n.type = FTRegular;
    n.mode = 0644;
    return Add(dir, name, n);
  }
  FidMsg Link(const FidMsg& dir, const std::string& name, const std::string& target) {
    Node n;
    n.type = FTSymlink;
    n.target = target;
    return Add(dir, name, n);
  }
  FidMsg VolLink(const FidMsg& dir, const std::string& name, const std::string& vol, int type) {
    Node n;
    n.type = FTVolLink;
    n.volName = vol;
    n.volType = type;
    return Add(dir, name, n);
  }

  void FillAttr(const FidMsg& f, AttrMsg* a) {
    // The lookup creates a default directory for an unknown fid. A caller that must report a
    // missing node has to check first, as Getattr does.
    const Node& n = nodes[K(f)];
    a->set_type(n.type);
    a->set_mode(n.mode);
    a->set_uid(n.uid);
    a->set_gid(n.gid);
    if (n.chunkSize != 0) a->set_chunksize(n.chunkSize);
    // The presence of mtime's seconds decides for both times. Without it mtime is derived from the
    // inode number, so cinum 100 gives 1100, and atime stays unset.
    if (n.mtime.has_sec()) {
      *a->mutable_mtime() = n.mtime;
      *a->mutable_atime() = n.atime;
    } else {
      a->mutable_mtime()->set_sec(1000 + f.cinum());
    }
    if (n.type == FTVolLink) {
      a->set_volname(n.volName);
      a->mutable_vollinkattr()->set_type(static_cast<VolLinkAttributeType>(n.volType));
    }
  }

  // FsSender
  int Send(RpcBinding* b, uint16_t, uint16_t proc, const google::protobuf::MessageLite& req,
           google::protobuf::MessageLite* resp, const rpc::CallArgs&) override {
    // Counted before any check, so calls that end in an error are included.
    sends[proc]++;
    if (proc == FsProc::PathWalkPlus) {
      auto& r = static_cast<const PathWalkPlusRequest&>(req);
      // A non-zero return stands for a failed call, while a server's own error travels in the
      // reply's status with a return of 0. A misrouted walk is refused before it is recorded.
      if (b != BindingOf(r.parent().cid())) return EPROTO;
      walks.push_back({r.pathcomponents().begin(), r.pathcomponents().end()});
      walkCreds.push_back(r.creds());
      // A scripted reply takes the place of the tree walk and is used once, in order. The request
      // has already been recorded in walks and walkCreds by then.
      if (!scriptedWalks.empty()) {
        // A reply as sent on the wire, values no sound server sends included.
        const bool ok = resp->ParseFromString(scriptedWalks.front());
        scriptedWalks.erase(scriptedWalks.begin());
        return ok ? 0 : EPROTO;
      }
      Walk(r, static_cast<PathWalkPlusResponse*>(resp));
    } else if (proc == FsProc::Readlink) {
      auto& r = static_cast<const ReadlinkRequest&>(req);
      auto* o = static_cast<ReadlinkResponse*>(resp);
      auto it = nodes.find(K(r.node()));
      if (b != BindingOf(r.node().cid())) return EPROTO;
      if (it == nodes.end() || it->second.type != FTSymlink) {
        o->set_status(22);
      } else {
        o->set_status(0);
        o->set_symname(it->second.target);
      }
    } else if (proc == FsProc::Getattr) {
      auto& r = static_cast<const GetattrRequest&>(req);
      auto* o = static_cast<GetattrResponse*>(resp);
      if (nodes.count(K(r.node())) == 0) {
        o->set_status(2);
      } else {
        o->set_status(0);
        FillAttr(r.node(), o->mutable_attr());
      }
    } else if (proc == FsProc::SetattrSU || proc == FsProc::Setattr) {
      auto& r = static_cast<const SetattrRequest&>(req);
      // The request is kept for the test to inspect, but the node is not changed: the reply
      // carries the attributes it already had.
      lastSetattr = r;
      setattrProcs.push_back(proc);
      // Returned after the procedure is recorded, so setattrProcs shows the SetattrSU attempt as
      // well as a Setattr sent after it.
      if (enosysSetattrSU && proc == FsProc::SetattrSU) return ENOSYS;
      auto* o = static_cast<SetattrResponse*>(resp);
      o->set_status(0);
      FillAttr(r.node(), o->mutable_attr());
    } else {
      return Namespace(b, proc, req, resp);
    }
    return 0;
  }

  // Creating, removing, renaming and listing names.
  int Namespace(RpcBinding*, uint16_t proc, const google::protobuf::MessageLite& req,
                google::protobuf::MessageLite* resp) {
    auto childAttr = [&](const FidMsg& f, AttrMsg* a) { FillAttr(f, a); };
    switch (proc) {
      case FsProc::Create: {
        auto& r = static_cast<const CreateRequest&>(req);
        auto* o = static_cast<CreateResponse*>(resp);
        lastCreate = r;
        Node& dir = nodes[K(r.parent())];
        auto it = dir.children.find(r.name());
        // The EEXIST reply also carries the existing child and its attributes, so the caller can
        // go on with that file without another lookup.
        if (it != dir.children.end()) {
          o->set_status(EEXIST);
          *o->mutable_child() = it->second;
          childAttr(it->second, o->mutable_postchildattr());
          return 0;
        }
        Node n;
        n.type = FTRegular;
        n.mode = r.sattr().mode();
        n.uid = r.sattr().uid();
        n.gid = r.sattr().gid();
        n.mtime = r.sattr().mtime();
        n.atime = r.sattr().atime();
        // A non-zero createChunkSize overrides the request, which lets a test have the server
        // choose a chunk size other than the one asked for.
        n.chunkSize = createChunkSize != 0 ? createChunkSize : r.sattr().chunksize();
        FidMsg f = Add(r.parent(), r.name(), n);
        // The file is added before the reply is dropped, so a retry finds the name. With a count
        // of 1 the first create returns ETIMEDOUT and the second gets EEXIST with the fid made by
        // the first.
        if (dropCreateReplies > 0) {
          dropCreateReplies--;
          return ETIMEDOUT;  // applied, but the reply is lost
        }
        o->set_status(0);
        *o->mutable_child() = f;
        if (!createWithoutAttrs) childAttr(f, o->mutable_postchildattr());
        if (r.needcontainersize()) o->set_containernumblocks(77);
        return 0;
      }
      case FsProc::Mkdir:
      case FsProc::MkdirSU: {
        auto& r = static_cast<const MkdirRequest&>(req);
        auto* o = static_cast<MkdirResponse*>(resp);
        // Recorded before the checks, so refused requests are in the list too.
        mkdirs.push_back(r);
        Node& dir = nodes[K(r.parent())];
        if (dir.type != FTDirectory) {
          o->set_status(ENOTDIR);
          return 0;
        }
        auto it = dir.children.find(r.name());
        if (it != dir.children.end()) {
          o->set_status(EEXIST);
          *o->mutable_child() = it->second;
          childAttr(it->second, o->mutable_postchildattr());
          return 0;
        }
        Node n;
        // Only the mode is taken from the request. The success reply has no child attributes,
        // unlike the EEXIST one.
        n.mode = r.sattr().mode();
        o->set_status(0);
        *o->mutable_child() = Add(r.parent(), r.name(), n);
        return 0;
      }
      case FsProc::Symlink: {
        auto& r = static_cast<const SymlinkRequest&>(req);
        lastSymlink = r;
        auto* o = static_cast<SymlinkResponse*>(resp);
        *o->mutable_child() = Link(r.parent(), r.name(), r.symname());
        o->set_status(0);
        return 0;
      }
      case FsProc::Unlink:
      case FsProc::Rmdir:
      case 88: {
        UnlinkRequest r;  // the three requests share parent (1) and name (2)
        // Going through bytes works because the protobuf wire format identifies fields by number,
        // not by message type.
        r.ParseFromString(req.SerializeAsString());
        removed.push_back({proc, r.name()});
        Node& dir = nodes[K(r.parent())];
        auto it = dir.children.find(r.name());
        int st = 0;
        if (it == dir.children.end()) {
          st = ENOENT;
        } else {
          Node& n = nodes[K(it->second)];
          bool isDir = n.type == FTDirectory;
          // The checks depend on the procedure: Rmdir wants an empty directory, Unlink anything
          // but a directory, and 88 a volume link. Removing a directory that still has a child
          // gives ENOTEMPTY and keeps the name.
          if (proc == FsProc::Rmdir && !isDir) st = ENOTDIR;
          if (proc == FsProc::Rmdir && isDir && !n.children.empty()) st = ENOTEMPTY;
          if (proc == FsProc::Unlink && isDir) st = EISDIR;
          if (proc == 88 && n.type != FTVolLink) st = EINVAL;
          // Only the name goes away. The node stays in nodes, so Getattr on a fid obtained earlier
          // still succeeds.
          if (st == 0) dir.children.erase(it);
        }
        UnlinkResponse u;  // every reply has its status in field 1
        u.set_status(st);
        resp->ParseFromString(u.SerializeAsString());
        return 0;
      }
      case FsProc::Rename: {
        auto& r = static_cast<const RenameRequest&>(req);
        lastRename = r;
        auto* o = static_cast<RenameResponse*>(resp);
        Node& src = nodes[K(r.srcparent())];
        auto it = src.children.find(r.srcname());
        if (it == src.children.end()) {
          o->set_status(ENOENT);
          return 0;
        }
        // The fid is copied because erasing invalidates the iterator. Erasing before inserting
        // also keeps the entry when a name is renamed to itself; the other order would lose it.
        FidMsg f = it->second;
        src.children.erase(it);
        nodes[K(r.dstparent())].children[r.dstname()] = f;
        o->set_status(0);
        childAttr(r.srcparent(), o->mutable_postsrcparentattr());
        return 0;
      }
      case FsProc::Readdir: {
        auto& r = static_cast<const ReaddirRequest&>(req);
        readdirCookies.push_back(r.cookie());
        auto* o = static_cast<ReaddirResponse*>(resp);
        // Uses find, since operator[] would create the missing directory and hide the ESTALE case.
        auto nit = nodes.find(K(r.parent()));
        if (nit == nodes.end()) {
          o->set_status(ESTALE);
          return 0;
        }
        // Entries in name order after ".", ".."; cookie = position + 1.
        std::vector<std::pair<std::string, FidMsg>> all = {{".", r.parent()}, {"..", r.parent()}};
        for (auto& [n, f] : nit->second.children) all.push_back({n, f});
        // The cookie is the position of the next entry to send. With children a and b and a page
        // of 3, cookie 0 returns ".", ".." and a with cookies 1 to 3; cookie 3 then returns b and
        // sets eod. The list is rebuilt for each request, so names added or removed between pages
        // shift the positions.
        uint64_t pos = r.cookie();
        uint32_t limit = std::min<uint32_t>(r.dircount(), readdirPage);
        uint32_t count = 0;
        while (pos < all.size() && count < limit) {
          auto* e = o->add_ent();
          e->set_name(all[pos].first);
          *e->mutable_node() = all[pos].second;
          e->set_cookie(pos + 1);
          FillAttr(all[pos].second, e->mutable_attr());
          pos++;
          count++;
        }
        // True together with the last entry, so a reader needs no extra empty page to learn that
        // it is done.
        o->set_eod(pos >= all.size());
        o->set_status(0);
        return 0;
      }
      default:
        return ENOSYS;
    }
  }

  // Adds one result for each component it gets through and says in pstatus why it stopped. The
  // last result is where the client picks up: for a/b/c with b in another container, the reply
  // holds a and b with WalkAbortedAtContainer, and the client sends c to b's container.
  void Walk(const PathWalkPlusRequest& r, PathWalkPlusResponse* o) {
    FidMsg cur = r.parent();
    o->set_status(0);
    auto add = [&](const FidMsg& f) {
      auto* pr = o->add_presult();
      *pr->mutable_node() = f;
      FillAttr(f, pr->mutable_attr());
    };
    for (int i = 0; i < r.pathcomponents_size(); i++) {
      const std::string& c = r.pathcomponents(i);
      const Node& dir = nodes[K(cur)];
      // Tested before the name is looked up, and the result added is the directory itself. Walking
      // x/y with the flag on x gives x twice, status 0 and WalkAbortedOnError.
      if (dir.abortOnError) {
        add(cur);
        o->set_pstatus(WalkAbortedOnError);
        return;
      }
      // Adds the current directory again so that the results stay in step with the components.
      if (c == ".") {
        add(cur);
        continue;
      }
      auto it = dir.children.find(c);
      // The results of the components before the missing name stay in the reply, and the missing
      // one gets none.
      if (it == dir.children.end()) {
        o->set_status(2);
        o->set_pstatus(WalkAbortedOnError);
        return;
      }
      FidMsg child = it->second;
      const Node& n = nodes[K(child)];
      if (n.type == FTRegular && i + 1 < r.pathcomponents_size()) {
        o->set_status(2);  // nothing below a file: the walk stops at its directory
        o->set_pstatus(WalkAbortedOnError);
        return;
      }
      add(child);
      // Stops at a link even when it is the last component. Its result is already added, so the
      // client can decide whether to follow it.
      if (n.type == FTSymlink) {
        o->set_pstatus(WalkAbortedAtSymlink);
        return;
      }
      if (n.type == FTVolLink) {
        o->set_pstatus(WalkAbortedAtVolLink);
        return;
      }
      // The boundary matters only while components remain. A directory in another container that
      // ends the path is answered in full, with WalkDone.
      if (child.cid() != cur.cid() && n.type == FTDirectory && i + 1 < r.pathcomponents_size()) {
        o->set_pstatus(WalkAbortedAtContainer);
        return;
      }
      cur = child;
    }
    o->set_pstatus(WalkDone);
  }

  // ContainerRoutes: every container has one server, its binding.
  RpcBinding* GetBinding(uint32_t cid, bool, int* serverId) override {
    *serverId = 1;
    return BindingOf(cid);
  }
  // Routes never change here: failure reports are ignored, so a client that retries gets the same
  // binding again.
  void RemoveServer(uint32_t, RpcBinding*, bool, int) override {}
  void RemoveEntryForCid(uint32_t) override {}
  int ReportNodeFailure(uint32_t, RpcBinding*, int) override { return 0; }
  int NumFileServers(uint32_t) override { return 1; }
  bool IsHardMount() override { return false; }
  uint64_t PeerOf(RpcBinding*) override { return 0; }

  // A std::map keeps a Node in place while others are inserted. The removal code relies on this
  // when it holds a reference to the directory across a second lookup.
  std::map<Key, Node> nodes;
  std::map<std::string, uint32_t> volumes;
  std::map<uint16_t, int> sends;
  std::vector<std::vector<std::string>> walks;
  // Filled together with walks, so the same index refers to the same request.
  std::vector<CredentialsMsg> walkCreds;
  std::vector<std::string> scriptedWalks;  // the next walk replies, serialized
  SetattrRequest lastSetattr;
  CreateRequest lastCreate;
  uint64_t createChunkSize = 0;  // the chunk size a create answers with, when not 0
  SymlinkRequest lastSymlink;
  RenameRequest lastRename;
  std::vector<MkdirRequest> mkdirs;
  std::vector<std::pair<uint16_t, std::string>> removed;
  std::vector<uint64_t> readdirCookies;
  // Upper limit on the entries in one reply; lower it to make a small directory take several
  // pages.
  uint32_t readdirPage = 16384;
  int dropCreateReplies = 0;
  bool createWithoutAttrs = false;
  std::vector<uint16_t> setattrProcs;
  bool enosysSetattrSU = false;

 private:
  // Shared by all containers and started above the root's 16, so an added node cannot collide with
  // a root or with another added node.
  uint32_t nextInum_ = 100;
};

// Client caches as plain maps without eviction or expiry, so a test can plant an entry or look at
// what the client stored. The FakeFs is not owned and must outlive this object.
class FakeCaches : public ClientCaches {
 public:
  explicit FakeCaches(FakeFs* fs) : fs_(fs) {}
  bool GetFidFromCache(const std::string& path, FidMsg* fid) override {
    auto it = paths.find(path);
    if (it == paths.end()) return false;
    *fid = it->second;
    return true;
  }
  void CreateFidCacheEntry(const std::string& path, const FidMsg& fid) override {
    paths[path] = fid;
  }
  bool DeleteFidCacheEntry(const std::string& path, FidMsg* fid) override {
    auto it = paths.find(path);
    // On a miss the caller's fid is left untouched, as in GetFidFromCache.
    if (it == paths.end()) return false;
    *fid = it->second;
    paths.erase(it);
    return true;
  }
  bool FillFattrFromInodeCache(const FidMsg& fid, VelClntFileAttr* fattr) override {
    auto it = inodes.find(K(fid));
    if (it == inodes.end()) return false;
    *fattr = it->second;
    return true;
  }
  void UpdateInodeFromAttr(const FidMsg& fid, const AttrMsg& attr) override {
    // Converted to the client's own form first, so both update methods store the same kind of
    // entry. The new entry replaces the old one whole.
    VelClntFileAttr a;
    GetAttrFromMsg(attr, &a);
    inodes[K(fid)] = a;
  }
  void UpdateInodeFromFattr(const FidMsg& fid, const VelClntFileAttr& fattr) override {
    inodes[K(fid)] = fattr;
  }
  void InvalidateInode(const FidMsg& fid) override {
    inodes.erase(K(fid));
    // Recorded even if nothing was cached, so a test sees each call and not just those that
    // removed an entry.
    invalidated.push_back(fid);
  }
  void ClearChunkFids(const FidMsg& fid) override { clearedChunks.push_back(fid); }
  InodeTab* Inodes() override { return &itab; }
  int GetCidForVolume(const std::string& volName, int, uint32_t* cid, const FidMsg*) override {
    // Counts failed lookups as well. The volume is looked up in the FakeFs at the time of the
    // call, so one added later is found too.
    volumeLookups++;
    auto it = fs_->volumes.find(volName);
    if (it == fs_->volumes.end()) return 2;
    *cid = it->second;
    return 0;
  }
  int64_t ExpireCidCacheInSecs() override { return expire; }

  std::map<std::string, FidMsg> paths;
  std::map<Key, VelClntFileAttr> inodes;
  std::vector<FidMsg> invalidated, clearedChunks;
  int volumeLookups = 0;
  int64_t expire = 0;
  // Separate from the inodes map above; nothing in this class copies attributes between the two.
  InodeTab itab;

 private:
  FakeFs* fs_;
};

}  // namespace velk::fs::testing
