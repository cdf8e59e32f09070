// The RPC engine's face for the layers above it (file client, table client,
// Java natives), and the only header of src/rpc they include (the build checks
// it): starting the RPC thread, binding handles to servers, the blocking call
// with its data buffers, calls that overlap, the per-call time-out and the
// errors a call gives.
// Everything here may be called from any thread except the RPC thread itself.
// Bindings are never destroyed, so a handle stays valid for the life of the
// process.
#ifndef VELK_RPC_CLIENT_H_
#define VELK_RPC_CLIENT_H_

#include <sys/uio.h>

#include <cstdint>

#include "common/errors.h"
#include "proto/security.pb.h"

namespace google::protobuf {
class MessageLite;
}

namespace velk::fs {

class RpcBinding;
struct RpcThrWorkArea;
namespace cldb {
class ContainerInfo;
class ContainerRootLookupResponse;
}  // namespace cldb

namespace rpc {

// A handle of the binding of one server; opaque above the engine.
using Binding = RpcBinding;

// Chooses the buffers of a reply's data once the reply message has arrived
// (dataLen bytes follow); sets *iovlen / *iov.
using DataSetupFn = void (*)(void* arg, int dataLen, int* iovlen, iovec** iov);

// Starts the RPC thread once per process (port 0: any). Returns the port
// listened on (> 0), or 0 / a negative errno when listening failed.
int Start(uint16_t port, const char* clusterName, int numThreads);

// Where a binding goes: up to five IPv4 addresses (host order) of one server.
struct Peer {
  const uint32_t* ips = nullptr;
  int numIps = 0;
  uint16_t port = 0;
  const char* clusterName = nullptr;  // for secure bindings: whose keys to use
  bool secure = false;
  ServerKeyType keyType = ServerKey;
};

// The binding of a server (one per address set and port; created on first use).
RpcBinding* GetBinding(const Peer& peer);

// One blocking call. `procedure` | kNoTimeout: the call never times out.
// Request data (reqData) follow the request message; the reply's data go into
// replyData, or into the buffers `setup` chooses. Returns 0 when a reply arrived
// and was parsed into `reply` (the server's own outcome is then in the reply),
// or a transport error, after which `reply` is not to be read: ETIMEDOUT (no
// reply within the time-out), EPROTO (a bad reply, data beyond the buffers, an
// unusable binding), ENOSYS (the server knows neither program nor procedure),
// ECONNREFUSED, ECONNRESET and other errors of the connection, kErrNoTicket (no
// ticket to reach the server) or kErrInvalidTicket (the server refused it).
struct CallArgs {
  const iovec* reqData = nullptr;
  int reqDataLen = 0;
  iovec* replyData = nullptr;
  int replyDataLen = 0;
  DataSetupFn setup = nullptr;
  void* setupArg = nullptr;
};
constexpr uint16_t kNoTimeout = 0x8000;
int Call(RpcBinding* binding, uint16_t program, uint16_t procedure,
         const google::protobuf::MessageLite& request, google::protobuf::MessageLite* reply,
         const CallArgs& args = CallArgs());

// ---- Calls that overlap ----
// Call in two halves, so that one thread keeps several calls in flight (on one
// binding or many): StartCall hands the call to the RPC thread and returns at
// once; Wait blocks until that call has completed and returns what Call would
// have returned. Call is StartCall followed by Wait. The calls go out in the
// order they were started; their replies complete them in any order, each call
// with its own time-out counted from its start.
//  - Ownership: from StartCall until its Wait returns, the request message, the
//    reply message, the setup argument and every buffer and vector named in
//    `args` (the entries of replyData may be shortened to the data received)
//    belong to the call: keep them alive and leave them untouched.
//  - Every handle is waited for exactly once, by any one thread (not the RPC
//    thread); Wait frees it. A handle that is never waited for leaks its call
//    and keeps its buffers in use.
//  - Errors come only from Wait (StartCall cannot fail): those of Call; a
//    connection that fails fails exactly the calls that were on it, at once
//    when the binding has no other connection (or the call no time-out);
//    otherwise each ends by its reply, which may come on the binding's other
//    connection, or by its time-out.
using PendingCall = RpcThrWorkArea;  // opaque above the engine
PendingCall* StartCall(RpcBinding* binding, uint16_t program, uint16_t procedure,
                       const google::protobuf::MessageLite& request,
                       google::protobuf::MessageLite* reply, const CallArgs& args = CallArgs());
int Wait(PendingCall* call);
// Waits for all n calls (each handle once, as Wait); errs[i] (when errs is not
// null) is call i's result. Returns 0 when every call returned 0, else the
// first non-zero result in the order of the handles.
int WaitAll(PendingCall* const* calls, int n, int* errs = nullptr);

// The per-call time-out of every later call, in seconds (the engine caps it).
void SetCallTimeoutSeconds(int seconds);
int CallTimeoutSeconds();

// This host's IPv4 addresses (host order); returns how many were stored.
int LocalIpAddresses(uint32_t* out, int n);

// What the caches read of a binding. PeerAddress: the server's lowest address in
// the upper 32 bits and its port in the low 16. IsPeerLocal: its first address
// is one of this host's. The server index is a hint each container cache keeps in
// the binding (shared by every cache, so checked before use); relaxed atomics.
uint64_t PeerAddress(RpcBinding* binding);
bool IsPeerLocal(RpcBinding* binding);
uint16_t ServerIndexHint(RpcBinding* binding);
void SetServerIndexHint(RpcBinding* binding, uint16_t idx);

// Nearest-first ordering by network topology ("/dc/rack/node" paths) of a
// container's active servers, and of a root lookup's mirror containers.
void SortActiveServers(cldb::ContainerInfo* ci, const char* myTopology, int len);
void SortMirrorContainers(cldb::ContainerRootLookupResponse* resp, const char* myTopology, int len);

// ---- Raw calls and programs served by a host (the Java natives) ----

// The port the process's RPC server listens on; 0 before it listens.
uint16_t ListenPort();

// As Start, exporting the listed programs (their calls wait for WaitForCall).
// When the runtime already runs, the programs are exported now and the port
// listened on is returned.
int StartAndExport(uint16_t port, const char* clusterName, int numPrograms, const int* programs);
// Exports one program whose calls wait for WaitForCall.
void ExportProgram(int programId);

// The binding to a server at numIps addresses and port, advertising srcPort as
// this side's port; the cluster name (copied) chooses the tickets.
RpcBinding* GetRawBinding(const uint32_t* ips, int numIps, uint16_t port, uint16_t srcPort,
                          const char* clusterName, ServerKeyType keyType);
// The binding's lowest peer address (host order) and its port.
uint32_t PeerLowestIp(RpcBinding* binding);
uint16_t PeerPort(RpcBinding* binding);
// Calls on the binding never time out / incoming calls on it may act for others.
void SetDoNotTimeout(RpcBinding* binding);
void SetAllowImpersonation(RpcBinding* binding);

// One blocking call whose request bytes stand in the request message's place;
// the reply message's bytes go to onReply(len, bytes, arg) on the RPC thread
// before the caller wakes (copy them there). 0 or an error as Call.
using RawReplyFn = void (*)(int len, const void* bytes, void* arg);
int RawCall(RpcBinding* binding, uint16_t program, uint16_t procedure, const void* request,
            int requestLen, RawReplyFn onReply, void* arg);

// A call of an exported program, taken by WaitForCall; it must be answered once
// with Reply or Reject. The message and credentials belong to the call.
struct IncomingCall {
  RpcBinding* binding = nullptr;
  void* context = nullptr;
  int program = 0;
  int procedure = 0;
  const uint8_t* msg = nullptr;
  int msgLen = 0;
  bool allowImpersonation = false;
  bool validCreds = false;
  ServerKeyType keyType = ServerKey;
  const CredentialsMsg* creds = nullptr;
};
// Waits for the next call of the exported programs (first in, first out).
IncomingCall WaitForCall();
// Answers with the bytes as the reply message; 0 or an error.
int Reply(RpcBinding* binding, void* context, const void* bytes, int len);
int Reject(RpcBinding* binding, void* context);

// Fetches and installs the server key of a secure cluster from its CLDBs; 0 or
// an error (see security/server_key_fetch.h).
int PopulateServerKey(RpcBinding* const* cldbs, int numCldbs, const char* clusterName);
// Blacklists users (or removes them) and closes their connections.
void BlacklistUsers(const uint32_t* uids, const uint64_t* times, int count, bool reinit);
void RemoveFromBlacklist(const uint32_t* uids, int count);

}  // namespace rpc
}  // namespace velk::fs

#endif  // VELK_RPC_CLIENT_H_
