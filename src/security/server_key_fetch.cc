// The steps of server key and server ticket retrieval.
#include "security/server_key_fetch.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/cluster_conf_parser.h"
#include "common/errors.h"
#include "common/ip_port.h"
#include "security/key_store.h"
#include "security/security.h"
#include "security/security_helper.h"
#include "security/security_log.h"

namespace velk::fs {

namespace {

// CLDB status that leads to a timed retry at the same CLDB, where EROFS moves on to the next one.
constexpr int kBecomingMaster = 3;

const char* ReqName(const ServerKeyRetriever::Exchange* x) {
  return x->forTicket ? "GetServerTicketRequest" : "GetServerKeyRequest";
}

// Copies the name while the parser still exists. A null name becomes an empty string, which
// InstallServerKeyAndTicket takes as "no default cluster".
std::string DefaultClusterName() {
  ClusterConfParser parser;
  const char* n = parser.GetDefaultClusterName();
  return n != nullptr ? std::string(n) : std::string();
}

// Overwrites the secrets in both replies, since a protobuf Clear() does not promise to erase the
// old bytes. The has_ checks keep the mutable_ calls from creating an empty submessage.
void WipeResponses(ServerKeyRetriever::Exchange* x) {
  if (x->serverKeyResp.has_serverkey()) WipeKey(x->serverKeyResp.mutable_serverkey());
  if (x->serverTicketResp.has_serverticket()) {
    WipeTicketAndKey(x->serverTicketResp.mutable_serverticket());
  }
}

}  // namespace

// Sets just the request kind: channel, clusterName, creds, cb and cbarg must be filled in before.
// After Post the exchange belongs to the channel's thread.
void ServerKeyRetriever::GetAndInstallServerKeyAndTicket(Exchange* x) {
  x->forTicket = false;
  x->channel->Post(FirstStep, x);
}

void ServerKeyRetriever::GetAndInstallTicket(Exchange* x) {
  x->forTicket = true;
  x->channel->Post(FirstStep, x);
}

// Resets the position and rebuilds the request, so each exchange starts at CLDB 0. The request is
// built once and sent again unchanged on every retry.
void ServerKeyRetriever::FirstStep(void* arg, int) {
  auto* x = static_cast<Exchange*>(arg);
  x->curBindingIndex = 0;
  x->waitTimeInSecs = 0;
  if (x->forTicket) {
    x->serverTicketReq.Clear();
    *x->serverTicketReq.mutable_creds() = x->creds;
    x->serverTicketReq.set_keytype(x->keyType);
    x->serverTicketReq.set_clustername(x->clusterName);
  } else {
    x->serverKeyReq.Clear();
    *x->serverKeyReq.mutable_creds() = x->creds;
    // Asks for the blacklist entries that InstallServerKeyAndTicket later passes to the channel.
    x->serverKeyReq.set_sendblacklistinfo(true);
  }
  // Without this check the send would use index 0 of an empty list. The result is the same as when
  // every CLDB has been tried.
  if (x->channel->NumCldbs() <= 0) {
    Callback(x, EROFS);
    return;
  }
  SendReqToCLDB(x, 0);
}

// Sends to the CLDB at curBindingIndex. It has the channel's callback signature so that After can
// run it as a timer step, while FirstStep and TryNextCLDB call it directly. An earlier reply may
// still be in the exchange on a retry, so it is wiped before the new one is parsed into it.
void ServerKeyRetriever::SendReqToCLDB(void* arg, int) {
  auto* x = static_cast<Exchange*>(arg);
  WipeResponses(x);
  if (x->forTicket) {
    x->serverTicketResp.Clear();
    x->channel->Send(x->curBindingIndex, GetServerTicketProc, &x->serverTicketReq,
                     &x->serverTicketResp, Done, x);
  } else {
    x->serverKeyResp.Clear();
    x->channel->Send(x->curBindingIndex, GetServerKeyProc, &x->serverKeyReq, &x->serverKeyResp,
                     Done, x);
  }
}

// Judges an attempt on two levels: err says whether a reply arrived at all, and status is what the
// CLDB answered. The status is read only when err is 0, because the response holds no reply
// otherwise.
void ServerKeyRetriever::Done(void* arg, int err) {
  auto* x = static_cast<Exchange*>(arg);
  SecLog(kSecLogDebug, "Received the call back from the cldb request\n");
  uint32_t ip = 0;
  uint16_t port = 0;
  x->channel->Address(x->curBindingIndex, &ip, &port);
  if (err != 0) {
    SecLog(kSecLogInfo, "RPC to CLDB %s failed with error: %d. Will try the next CLDB..\n\n",
           IpPort(ip, port).c_str(), err);
    TryNextCLDB(x, false);
    return;
  }
  // A status no error takes (INT_MIN) is EIO before it is compared or handed on.
  const int status =
      ServerStatus(x->forTicket ? x->serverTicketResp.status() : x->serverKeyResp.status());
  // Only 3 and EROFS lead to another attempt. Any other status ends the exchange: 13, for example,
  // goes to the caller as 13 even if more CLDBs are left.
  switch (status) {
    case kBecomingMaster:
    case EROFS:
      SecLog(kSecLogInfo, "%s RPC to CLDB %s failed with status: %d. Will try the next CLDB..\n\n",
             ReqName(x), IpPort(ip, port).c_str(), status);
      TryNextCLDB(x, status == kBecomingMaster);
      return;
    case 1:
      SecLog(kSecLogError,
             "%s RPC to CLDB %s failed with status: %d. The provided uid %d lacks "
             "privileges to send this RPC.\n\n",
             ReqName(x), IpPort(ip, port).c_str(), status, static_cast<int>(x->creds.uid()));
      Callback(x, 1);
      return;
    // The install result becomes the status of the whole exchange, so a reply without a usable key
    // ends it with EINVAL and no further CLDB is asked.
    case 0:
      Callback(x, x->forTicket ? InstallTicket(x) : InstallServerKeyAndTicket(x));
      return;
    default:
      SecLog(kSecLogError, "%s RPC to CLDB %s failed with status: %d. Exiting..\n\n", ReqName(x),
             IpPort(ip, port).c_str(), status);
      Callback(x, status);
      return;
  }
}

// Chooses between waiting and failing over. A CLDB that is becoming master keeps its index and is
// asked again after the wait. Otherwise the index moves up and does not wrap: with 3 CLDBs, a
// failure at index 2 makes it 3, and the exchange ends with EROFS.
void ServerKeyRetriever::TryNextCLDB(Exchange* x, bool becomingMaster) {
  if (becomingMaster) {
    SecLog(kSecLogDebug, "Waiting for %d secs as CLDB is becoming master.\n",
           MIN_WAITING_TIME_IN_SECS);
    x->waitTimeInSecs = MIN_WAITING_TIME_IN_SECS;
    SecLog(kSecLogDebug, "Sleeping for %d before retrying for server key\n", x->waitTimeInSecs);
    // After counts in milliseconds, so 3 seconds are passed as 3000. The channel's thread is not
    // blocked meanwhile.
    x->channel->After(x->waitTimeInSecs * 1000, SendReqToCLDB, x);
    return;
  }
  SecLog(kSecLogDebug, "Trying the next CLDB.\n");
  x->curBindingIndex++;
  if (x->curBindingIndex < x->channel->NumCldbs()) {
    SendReqToCLDB(x, 0);
    return;
  }
  Callback(x, EROFS);
}

// The CLDB sends only the server key here; the server ticket is generated locally from it, for the
// uid and gids of the exchange's credentials, and then stored under the cluster's name. Returns
// the first error met, and steps already done are not undone.
int ServerKeyRetriever::InstallServerKeyAndTicket(Exchange* x) {
  cldb::GetServerKeyResponse& r = x->serverKeyResp;
  // A success that carries no usable key is the CLDB's fault, not an empty key.
  if (!r.has_serverkey() || r.serverkey().key().size() != static_cast<size_t>(KeySizeInBytes)) {
    SecLog(kSecLogError, "GetServerKeyRequest reply from CLDB holds no valid server key\n");
    return EINVAL;
  }
  // ids[i] and times[i] describe the same entry. They are merged before the key is installed, so
  // they stay in effect even if a later step fails.
  if (r.blacklistedaes_size() > 0) {
    std::vector<uint32_t> ids;
    std::vector<uint64_t> times;
    for (const auto& e : r.blacklistedaes()) {
      ids.push_back(e.id());
      times.push_back(e.blacklisttime());
    }
    x->channel->Blacklist(ids.data(), times.data(), static_cast<int>(ids.size()));
  }
  SecLog(kSecLogDebug, "Received the server key from cldb.\n");
  Security* s = Security::GetSecurityInstance();
  const std::string def = DefaultClusterName();
  // SetKey takes no cluster name, so only the default cluster's key is stored. For another cluster
  // the key serves just to generate the ticket below.
  if (!def.empty() && def == x->clusterName) {
    int rc = s->SetKey(ServerKey, &r.serverkey());
    if (rc != 0) return rc;
  }
  SecLog(kSecLogDebug, "Generating the server ticket and key using server key received.\n");
  std::vector<uint32_t> gids(x->creds.gids().begin(), x->creds.gids().end());
  TicketAndKey tk;
  int rc = Security::GenerateTicketAndKeyUsingServerKey(
      ServerKey, &r.serverkey(), nullptr, 0, x->creds.uid(), gids.data(),
      static_cast<int>(gids.size()), Security::MAX_EXPIRY_TIME, 0, false, &tk);
  if (rc != 0) {
    // A failed generation may have left key material in tk, so it is wiped on this path too.
    WipeTicketAndKey(&tk);
    return rc;
  }
  SecLog(kSecLogDebug, "Setting the server key and ticket in the ticket and keystore.\n");
  rc = s->SetTicketAndKey(ServerKey, x->clusterName.c_str(), &tk);
  WipeTicketAndKey(&tk);
  return rc;
}

// The ticket comes ready-made from the CLDB, so it is only checked and stored under keyType and
// clusterName. Both the sealed ticket and its user key must be present. The reply's own copy is
// wiped afterwards by Callback.
int ServerKeyRetriever::InstallTicket(Exchange* x) {
  cldb::GetServerTicketResponse& r = x->serverTicketResp;
  if (!r.has_serverticket() || !r.serverticket().has_encryptedticket() ||
      !r.serverticket().has_userkey()) {
    SecLog(kSecLogError, "GetServerTicketRequest reply from CLDB holds no server ticket\n");
    return EINVAL;
  }
  SecLog(kSecLogDebug, "Received the server ticket from cldb.\n");
  return Security::GetSecurityInstance()->SetTicketAndKey(x->keyType, x->clusterName.c_str(),
                                                          &r.serverticket());
}

// Every exchange ends here, once. Wiping and clearing come before Finish because the caller may
// free the exchange as soon as cb has run; x must not be touched after that call.
void ServerKeyRetriever::Callback(Exchange* x, int status) {
  WipeResponses(x);
  x->serverKeyReq.Clear();
  x->serverKeyResp.Clear();
  x->serverTicketReq.Clear();
  x->serverTicketResp.Clear();
  x->channel->Finish(x->cb, x->cbarg, status);
}

// ---- entry points ----

namespace {

// Steps 1 to 4 of both server-key entry points: 0 and *done when nothing is
// to be fetched, an error, or 0 with the CLDB ticket's credentials in creds.
int Prepare(const char* clusterName, bool* done, CredentialsMsg* creds) {
  *done = false;
  Security* s = Security::GetSecurityInstance();
  SecLog(kSecLogDebug, "Call to populate the server key for cluster %s.\n",
         clusterName != nullptr ? clusterName : "");
  // A null name or a cluster without security counts as success with nothing to fetch, so the
  // caller gets 0 although no key was installed.
  if (clusterName == nullptr || !s->IsSecurityEnabled(clusterName)) {
    *done = true;
    return 0;
  }
  if (ServerKeyFetch::CheckTicketPresence(clusterName, ServerKey) == 0) {
    SecLog(kSecLogInfo, "Server Ticket already present.\n");
    *done = true;
    return 0;
  }
  // Must come before the lookup below, which reads the store this load fills. An error in reading
  // the file is returned as it is.
  int rc = SecurityHelper::LoadVelkServerTicketEntries();
  if (rc != 0) return rc;
  TicketAndKey cldb;
  rc = s->GetTicketAndKeyForCluster(CldbKey, clusterName, &cldb);
  if (rc != 0) return rc;
  *creds = cldb.usercreds();
  // Only the credentials are needed for the request, so the ticket and its key are wiped once
  // those are copied out.
  WipeTicketAndKey(&cldb);
  return 0;
}

// Lets a waiting thread receive the status of an exchange. mtx guards wakeup and err; wakeup tells
// a real result from a spurious wake-up.
struct AwaitState {
  std::mutex mtx;
  std::condition_variable cond;
  bool wakeup = false;
  int err = 0;
  static void Cb(void* arg, int err) {
    auto* a = static_cast<AwaitState*>(arg);
    SecLog(kSecLogDebug, "Waking up the sync populate server key call\n");
    std::lock_guard<std::mutex> g(a->mtx);
    a->err = err;
    a->wakeup = true;
    // Notified with the mutex still held: the waiter owns this object on its stack and could
    // otherwise return and destroy it before the call is through.
    a->cond.notify_one();
  }
};

}  // namespace

// The lookup fills in a full ticket with its key, though only the return code matters here, so
// that copy is wiped at once.
int ServerKeyFetch::CheckTicketPresence(const char* clusterName, ServerKeyType keyType) {
  SecLog(kSecLogDebug, "Checking the presence of server ticket for cluster %s.\n",
         clusterName != nullptr ? clusterName : "");
  TicketAndKey tk;
  int rc = Security::GetSecurityInstance()->GetTicketAndKeyForCluster(keyType, clusterName, &tk);
  WipeTicketAndKey(&tk);
  return rc;
}

int ServerKeyFetch::PopulateVelkServerKeyAwait(CldbChannel* channel, const char* clusterName) {
  bool done = false;
  CredentialsMsg creds;
  int rc = Prepare(clusterName, &done, &creds);
  if (rc != 0 || done) return rc;
  // st and x live on this stack while the channel's thread uses them, so the function must not
  // return before Cb has run.
  AwaitState st;
  ServerKeyRetriever::Exchange x;
  x.channel = channel;
  x.clusterName = clusterName;
  x.keyType = ServerKey;
  x.creds = creds;
  x.cb = AwaitState::Cb;
  x.cbarg = &st;
  SecLog(kSecLogDebug, "Dispatching the sync call to populate the server key to RpC CPU\n");
  ServerKeyRetriever::GetAndInstallServerKeyAndTicket(&x);
  std::unique_lock<std::mutex> g(st.mtx);
  // Returns at once if Cb ran before the wait began. On the channel's own thread this would block
  // the very steps that lead to the wake-up.
  st.cond.wait(g, [&] { return st.wakeup; });
  return st.err;
}

// On an early result cb runs on the calling thread before this function returns, and x is left
// untouched. So the caller must not hold a lock that cb takes.
void ServerKeyFetch::PopulateVelkServerKey(CldbChannel* channel, const char* clusterName,
                                           CldbChannel::Done cb, void* cbarg,
                                           ServerKeyRetriever::Exchange* x) {
  bool done = false;
  CredentialsMsg creds;
  int rc = Prepare(clusterName, &done, &creds);
  if (rc != 0 || done) {
    cb(cbarg, rc);
    return;
  }
  x->channel = channel;
  x->clusterName = clusterName;
  x->keyType = ServerKey;
  x->creds = creds;
  x->cb = cb;
  x->cbarg = cbarg;
  SecLog(kSecLogDebug, "Dispatching the async call to populate server key to RPC CPU\n");
  ServerKeyRetriever::GetAndInstallServerKeyAndTicket(x);
}

// Two clusters are involved: the current one supplies the security setting and the credentials,
// the target one names the ticket wanted. With current "a" and target "b", the credentials come
// from the CldbKey ticket of "a" and the new ticket is stored under "b".
void ServerKeyFetch::PopulateVelkServerTicket(CldbChannel* channel, const char* curClusterName,
                                              const char* targetClusterName, ServerKeyType keyType,
                                              CldbChannel::Done cb, void* cbarg,
                                              ServerKeyRetriever::Exchange* x) {
  SecLog(kSecLogDebug, "Call to populate the ticket for cluster %s.\n",
         targetClusterName != nullptr ? targetClusterName : "");
  Security* s = Security::GetSecurityInstance();
  // The null checks come first because the later conditions use the names. All four cases report 0
  // through cb before returning.
  if (curClusterName == nullptr || targetClusterName == nullptr ||
      !s->IsSecurityEnabled(curClusterName) ||
      CheckTicketPresence(targetClusterName, keyType) == 0) {
    cb(cbarg, 0);
    return;
  }
  TicketAndKey cldb;
  // Unlike Prepare, this path does not call LoadVelkServerTicketEntries first; a failed lookup
  // goes to cb as it is.
  int rc = s->GetTicketAndKeyForCluster(CldbKey, curClusterName, &cldb);
  if (rc != 0) {
    cb(cbarg, rc);
    return;
  }
  x->channel = channel;
  // InstallTicket uses this name as the store key, so it has to be the target cluster, not the one
  // being asked.
  x->clusterName = targetClusterName;
  x->keyType = keyType;
  x->creds = cldb.usercreds();
  WipeTicketAndKey(&cldb);
  x->cb = cb;
  x->cbarg = cbarg;
  SecLog(kSecLogDebug, "Dispatching the async call to populate ticket to RPC CPU\n");
  ServerKeyRetriever::GetAndInstallTicket(x);
}

}  // namespace velk::fs
