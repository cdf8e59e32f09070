/*
 * Answers location, volume, snapshot and key calls from a fixed layout, adjusted by state that
 * control commands change at run time. RequestArrived hands a call to Control::Serve, which counts
 * it and applies scripted faults around the handler that AddHandlers registered. mu_ guards the
 * switches, the server overrides, the removed snapshots and the position in the key statuses.
 * NotMaster and ServersOf lock it themselves, so they must be called with it free.
 */
#include "cldb_service.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "rpc/rpcthr.h"
#include "rpc/session_keys.h"
#include "security/key_store.h"
#include "security/security.h"

using namespace velk::fs;

namespace velk::testcluster {

namespace {

constexpr int kNotMaster = 30;

}  // namespace

// The options, layout and server key are kept by reference and the commands capture this, so the
// first three must outlive the service, and the service must live as long as c can run its
// commands.
CldbService::CldbService(const Options& o, const Layout& l, Control* c, const Key& serverKey)
    : RpcProgram(kCldbProgram), opt_(o), layout_(l), control_(c), serverKey_(serverKey) {
  c->AddCommand("notmaster", [this](const std::vector<std::string>& w) -> std::string {
    if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) return "ERR notmaster on|off";
    std::lock_guard<std::mutex> g(mu_);
    notMaster_ = w[1] == "on";
    return "OK";
  });
  c->AddCommand("cldbips", [this](const std::vector<std::string>& w) -> std::string {
    if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) return "ERR cldbips on|off";
    std::lock_guard<std::mutex> g(mu_);
    cldbIps_ = w[1] == "on";
    return "OK";
  });
  c->AddCommand("servers", [this](const std::vector<std::string>& w) -> std::string {
    if (w.size() != 3) return "ERR servers CID I,J,...|-";
    uint32_t cid = static_cast<uint32_t>(std::strtoul(w[1].c_str(), nullptr, 10));
    if (layout_.VolumeOfCid(cid) == nullptr) return "ERR no such container";
    std::lock_guard<std::mutex> g(mu_);
    if (w[2] == "-") {
      servers_.erase(cid);
      return "OK";
    }
    // The list is built completely before it is stored, so a bad index leaves the earlier override
    // in place. "2,0" makes file server 2 the master and 0 the second server.
    std::vector<int> v;
    std::stringstream ss(w[2]);
    std::string item;
    while (std::getline(ss, item, ',')) {
      int i = std::atoi(item.c_str());
      if (i < 0 || i >= layout_.numFs()) return "ERR no file server " + item;
      v.push_back(i);
    }
    servers_[cid] = v;
    return "OK";
  });
  c->AddCommand("snapremoved", [this](const std::vector<std::string>&) -> std::string {
    std::lock_guard<std::mutex> g(mu_);
    std::string s = "OK";
    for (int32_t id : snapRemoved_) s += " " + std::to_string(id);
    return s;
  });
  AddHandlers();
}

// cid must lie in the layout, because without an override the answer is read from its volume; both
// callers look the volume up first.
std::vector<int> CldbService::ServersOf(uint32_t cid) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = servers_.find(cid);
  if (it != servers_.end()) return it->second;
  return {layout_.VolumeOfCid(cid)->fs};
}

bool CldbService::FillContainer(uint32_t cid, cldb::ContainerInfo* ci) {
  const Volume* v = layout_.VolumeOfCid(cid);
  if (v == nullptr) return false;
  ci->set_containerid(static_cast<int32_t>(cid));
  ci->set_volumeid(v->volId);
  ci->set_namecontainer(Layout::IsNameContainer(cid));
  // A snapshot's container also names the container it belongs to, by the cid without the snapshot
  // part.
  if (Layout::SnapOf(cid) != 0) {
    ci->set_snapshotid(static_cast<int32_t>(Layout::SnapOf(cid)));
    ci->set_rwcontainerid(static_cast<int32_t>(Layout::BaseCid(cid)));
  }
  std::vector<int> s = ServersOf(cid);
  for (size_t i = 0; i < s.size(); i++) {
    // The first server is entered twice, as the master and in the full list: 2, 0 gives master 2
    // and servers 2, 0.
    if (i == 0) layout_.FillServer(s[i], ci->mutable_mserver());
    layout_.FillServer(s[i], ci->add_aservers());
  }
  return true;
}

void CldbService::RequestArrived(RpcBinding* b, RpcCallContext* ctx, uint16_t proc, uint32_t len,
                                 void* msg) {
  // Refused ahead of Serve, so such a call is not counted and does not use up a scripted fault.
  if (opt_.secure && !ctx->validCreds) {
    RpcThr::RejectCall(b, ctx);
    return;
  }
  control_->Serve(b, ctx, proc, len, msg,
                  [this](uint16_t p, const std::string& req, RpcBinding* rb, RpcCallContext* c) {
                    return handlers_(p, req, rb, c);
                  });
}

bool CldbService::NotMaster() {
  std::lock_guard<std::mutex> g(mu_);
  return notMaster_;
}

// The flag is read at each call, not at registration, so the command works on handlers already in
// place. NotMaster has released mu_ by the time fill runs, which lets fill lock it.
template <typename Req, typename Resp, typename F>
void CldbService::OnMaster(uint16_t proc, F fill) {
  handlers_.On<Req, Resp>(proc, [this, fill = std::move(fill)](const Req& q, Resp* resp) {
    if (NotMaster()) {
      resp->set_status(kNotMaster);
    } else {
      fill(q, resp);
    }
  });
}

void CldbService::AddHandlers() {
  OnMaster<cldb::ContainerLookupRequest, cldb::ContainerLookupResponse>(
      cldb::ContainerLookupProc, [this](const auto& q, auto* resp) {
        int max = q.maxcontainers() > 0 ? q.maxcontainers() : 100;
        for (int32_t id : q.containerid()) {
          // The limit counts containers found, not ids asked for. With a limit of 2 and the ids
          // known, unknown, known, both known ones are returned.
          if (resp->containers_size() >= max) break;
          cldb::ContainerInfo ci;
          if (FillContainer(static_cast<uint32_t>(id), &ci)) *resp->add_containers() = ci;
        }
        // Unknown ids are left out silently; ENOENT is answered only when nothing was found.
        resp->set_status(resp->containers_size() > 0 ? 0 : ENOENT);
      });
  OnMaster<cldb::ContainerRootLookupRequest, cldb::ContainerRootLookupResponse>(
      cldb::ContainerRootLookupProc, [this](const auto& q, auto* resp) {
        const Volume* v = layout_.VolumeByName(q.rootpath());
        if (v == nullptr) return resp->set_status(ENOENT);
        resp->set_status(0);
        FillContainer(v->rootCid, resp->mutable_container());
        resp->set_ismirror(false);
        if (q.needzkinfo()) resp->set_zkconnectstring(kZkConnect);
        if (q.wantclienttopo()) resp->set_clienttopo("/default-rack/client");
        // Locked only after FillContainer, which takes mu_ through ServersOf and would deadlock
        // under it.
        std::lock_guard<std::mutex> g(mu_);
        if (q.wantcldbips() && cldbIps_) layout_.FillCldbs(resp);
      });
  OnMaster<cldb::ContainerOnFileServerFailRequest, cldb::ContainerOnFileServerFailResponse>(
      cldb::ContainerOnFileServerFailProc, [this](const auto& q, auto* resp) {
        uint32_t cid = static_cast<uint32_t>(q.containerid());
        if (layout_.VolumeOfCid(cid) == nullptr) return resp->set_status(ENOENT);
        std::vector<int> s = ServersOf(cid);
        std::vector<int> kept;
        for (int i : s) {
          Server srv;
          layout_.FillServer(i, &srv);
          // A server is recognised by its first address alone, and both host and port must match.
          const auto& ip = srv.ips(0);
          if (ip.host() == q.fileserver().host() && ip.port() == q.fileserver().port()) continue;
          kept.push_back(i);
        }
        // Servers 1, 2 with 1 failed become 2 alone. A single failed server stays listed, since an
        // empty list would give a reply without a master; an address that matches no server
        // changes nothing.
        if (!kept.empty() && kept.size() != s.size()) {
          std::lock_guard<std::mutex> g(mu_);
          servers_[cid] = kept;
        }
        resp->set_status(0);
        // Runs after the lock is released and reads the list again, so the reply already shows the
        // new master.
        FillContainer(cid, resp->mutable_container());
      });
  OnMaster<cldb::VolumePropertiesLookupRequest, cldb::VolumePropertiesLookupResponse>(
      cldb::VolumePropertiesLookupProc, [this](const auto& q, auto* resp) {
        const Volume* v = layout_.VolumeById(q.volumeid());
        if (v == nullptr) return resp->set_status(ENOENT);
        resp->set_status(0);
        auto* p = resp->mutable_volproperties();
        p->set_volumename(v->name);
        p->set_volumeid(v->volId);
        p->set_rootcontainerid(static_cast<int32_t>(v->rootCid));
        p->set_mounted(v->volId == 1 || v->mountParent >= 0);
        if (p->mounted()) p->set_mountdir(v->mountPath);
        // Volume 1 counts as mounted though it needs no parent, so its own root directory is given
        // where other volumes give their mount point.
        if (v->volId == 1) {
          auto* f = p->mutable_mountdirfid();
          f->set_cid(v->rootCid);
          f->set_cinum(kRootCinum);
          f->set_uniq(kRootUniq);
        } else if (p->mounted()) {
          *p->mutable_mountdirfid() = layout_.MountFid(*v);
        }
      });
  OnMaster<cldb::SnapshotRemoveRequest, cldb::SnapshotRemoveResponse>(
      cldb::SnapshotRemoveProc, [this](const auto& q, auto* resp) {
        if (q.snapshotid() <= 0) return resp->set_status(ENOENT);
        // Held during the append too, which keeps the lines of the file in the order of
        // snapRemoved_.
        std::lock_guard<std::mutex> g(mu_);
        snapRemoved_.push_back(q.snapshotid());
        // The file servers drop the snapshot before their next snapshot call.
        std::ofstream f(opt_.home + "/snapremoved", std::ios::app);
        // The stream is closed when the handler returns, before Serve sends the reply, so the id
        // has been written out by the time the client reads the status.
        f << q.snapshotid() << "\n";
        resp->set_status(0);
      });
  OnMaster<cldb::ClusterInfoRequest, cldb::ClusterInfoResponse>(
      cldb::ClusterInfoProc, [this](const auto&, auto* resp) {
        resp->set_status(0);
        // Bytes to megabytes: 1073741824 gives 1024.
        resp->set_clustercapacitysizemb(opt_.maxBytes >> 20);
        resp->set_clusteroccupiedsizemb(0);
        resp->set_clusterfreesizemb(opt_.maxBytes >> 20);
        resp->set_clusternumlivefileservers(static_cast<uint32_t>(opt_.numFs));
        resp->set_zkconnectstring(kZkConnect);
      });
  // Scripted statuses, "err" rejecting the call; not the master: 30.
  handlers_.On<cldb::GetServerKeyRequest, cldb::GetServerKeyResponse>(
      cldb::GetServerKeyProc, [this](const auto& q, auto* resp) {
        std::string answer = "0";
        {
          std::lock_guard<std::mutex> g(mu_);
          // Each call takes the next scripted status, and "0" once they are used up: with 5 and
          // err, the first call gets 5, the second is rejected and the third succeeds.
          if (nextKeyStatus_ < opt_.keyStatus.size()) answer = opt_.keyStatus[nextKeyStatus_++];
        }
        // The scripted status is used up even when this replaces it.
        if (NotMaster()) answer = std::to_string(kNotMaster);
        // Printed before the reject below, so rejected calls appear in the output as well.
        std::fprintf(stderr, "CALLS 190 %s\n", answer.c_str());
        if (answer == "err") return false;
        resp->set_status(std::atoi(answer.c_str()));
        // With noKey the status is still 0 but the key is absent, which lets a client be tested
        // against a success without its payload.
        if (resp->status() == 0 && !opt_.noKey) {
          *resp->mutable_serverkey() = serverKey_;
          *resp->mutable_creds() = q.creds();
          if (q.sendblacklistinfo()) {
            auto* e = resp->add_blacklistedaes();
            e->set_id(777);
            e->set_blacklisttime(1000);
          }
        }
        return true;
      });
  // Checks NotMaster itself instead of going through OnMaster, because the line printed at the end
  // must also cover calls answered with that status.
  handlers_.On<cldb::GetServerTicketRequest, cldb::GetServerTicketResponse>(
      cldb::GetServerTicketProc, [this](const auto& q, auto* resp) {
        if (NotMaster()) {
          resp->set_status(kNotMaster);
        } else {
          resp->set_status(0);
          uint32_t gid = static_cast<uint32_t>(getgid());
          // The ticket is made with the same server key that the key handler hands out. It carries
          // the caller's uid, but this process's gid as its only group.
          Security::GenerateTicketAndKeyUsingServerKey(
              q.keytype(), &serverKey_, nullptr, 0, q.creds().uid(), &gid, 1,
              Security::MAX_EXPIRY_TIME, 0, false, resp->mutable_serverticket());
        }
        std::fprintf(stderr, "CALLS 192 %d\n", resp->status());
      });
}

}  // namespace velk::testcluster
