// Server key and server ticket retrieval from the CLDB (program 2345, procedures
// 190 and 192), with fail-over across CLDBs and a wait while a CLDB becomes
// master. The exchange speaks through a CldbChannel, which the RPC layer gives
// over its bindings (rpc/cldb_channel.h) and tests may replace; every step of
// one exchange runs on the channel's thread (dispatch queue 1 for the RPC one).
//
// Results: 0 installed (or nothing to do); the ticket file's errors; 2 no CLDB
// ticket; 30 every CLDB failed or answered 30; 1 the CLDB refused the
// credentials; 22 a success reply without its key or ticket; another status
// of the CLDB as it stands. Keys and tickets never reach a diagnostic line.
#ifndef VELK_SECURITY_SERVER_KEY_FETCH_H_
#define VELK_SECURITY_SERVER_KEY_FETCH_H_

#include <cstdint>
#include <string>

#include "proto/cldb.pb.h"
#include "proto/security.pb.h"

namespace velk::fs {

class CldbChannel {
 public:
  using Done = void (*)(void* arg, int err);
  virtual ~CldbChannel() = default;
  virtual int NumCldbs() const = 0;
  // Address of CLDB i for messages (host byte order).
  virtual void Address(int index, uint32_t* ip, uint16_t* port) const = 0;
  // Sends procedure proc of program 2345 to CLDB i; done(arg, err) follows on
  // the channel's thread, err 0 when resp holds the reply.
  virtual void Send(int index, uint16_t proc, const google::protobuf::MessageLite* req,
                    google::protobuf::MessageLite* resp, Done done, void* arg) = 0;
  // Runs fn(arg, 0) on the channel's thread after ms milliseconds.
  virtual void After(int ms, Done fn, void* arg) = 0;
  // Runs fn(arg, 0) on the channel's thread (the first step of an exchange).
  virtual void Post(Done fn, void* arg) = 0;
  // Merges blacklist entries (on the channel's thread).
  virtual void Blacklist(const uint32_t* ids, const uint64_t* times, int n) = 0;
  // Hands the final status to cb(cbarg, status) on the caller's queue.
  virtual void Finish(Done cb, void* cbarg, int status) = 0;
};

class ServerKeyRetriever {
 public:
  static constexpr int MIN_WAITING_TIME_IN_SECS = 3;
  static constexpr uint16_t GetServerKeyProc = 190;
  static constexpr uint16_t GetServerTicketProc = 192;

  // One exchange; the caller owns it until cb ran.
  struct Exchange {
    CldbChannel* channel = nullptr;
    bool forTicket = false;
    int32_t curBindingIndex = 0;
    int32_t waitTimeInSecs = 0;
    std::string clusterName;
    ServerKeyType keyType = ServerKey;
    CredentialsMsg creds;
    CldbChannel::Done cb = nullptr;
    void* cbarg = nullptr;
    cldb::GetServerKeyRequest serverKeyReq;
    cldb::GetServerKeyResponse serverKeyResp;
    cldb::GetServerTicketRequest serverTicketReq;
    cldb::GetServerTicketResponse serverTicketResp;
  };

  // Post the first step of an exchange to the channel.
  static void GetAndInstallServerKeyAndTicket(Exchange* x);
  static void GetAndInstallTicket(Exchange* x);

 private:
  static void FirstStep(void* arg, int err);
  static void SendReqToCLDB(void* arg, int err);
  static void Done(void* arg, int err);
  static void TryNextCLDB(Exchange* x, bool becomingMaster);
  static int InstallServerKeyAndTicket(Exchange* x);
  static int InstallTicket(Exchange* x);
  static void Callback(Exchange* x, int status);
};

// The entry points over a channel (SecurityHelper's, for the RPC layer's
// bindings see rpc/cldb_channel.h).
class ServerKeyFetch {
 public:
  // Fetches and installs the cluster's server key; waits. Never call it on the
  // channel's own thread.
  static int PopulateVelkServerKeyAwait(CldbChannel* channel, const char* clusterName);
  // The same without waiting: cb(cbarg, status), at once for early results.
  static void PopulateVelkServerKey(CldbChannel* channel, const char* clusterName,
                                    CldbChannel::Done cb, void* cbarg,
                                    ServerKeyRetriever::Exchange* x);
  // Asks the current cluster's CLDB for a ticket of keyType for another cluster.
  static void PopulateVelkServerTicket(CldbChannel* channel, const char* curClusterName,
                                       const char* targetClusterName, ServerKeyType keyType,
                                       CldbChannel::Done cb, void* cbarg,
                                       ServerKeyRetriever::Exchange* x);
  // 0 when the store holds a ticket of keyType for the cluster, else the lookup's error.
  static int CheckTicketPresence(const char* clusterName, ServerKeyType keyType);
};

}  // namespace velk::fs

#endif  // VELK_SECURITY_SERVER_KEY_FETCH_H_
