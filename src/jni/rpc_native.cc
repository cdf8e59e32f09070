// Natives of com.velk.fs.jni.RpcNative: raw calls of the RPC protocol with the
// message bodies serialised on the Java side, and programs served by Java
// threads. The RPC thread never touches the virtual machine: a reply's bytes
// are copied to native memory on that thread, and the Java array is made on the
// calling thread once it wakes.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "com_velk_fs_jni_RpcNative.h"
#include "jni/jni_util.h"
#include "rpc/client.h"

using namespace velk::fs;
using namespace velk::fs::jni;

namespace {

// The cast goes through intptr_t so that the change between the 64-bit Java value and pointer
// width is explicit. Nothing is checked here: a handle of 0 becomes a null pointer, so each native
// that takes a binding tests for 0 before using it.
RpcBinding* B(jlong handle) { return reinterpret_cast<RpcBinding*>(static_cast<intptr_t>(handle)); }
jlong H(const void* p) { return static_cast<jlong>(reinterpret_cast<intptr_t>(p)); }

// The address fills the high 32 bits and the port the low ones: address 0x0A000001 with port 5660
// (0x161C) gives 0x0A0000010000161C. The address must be widened to 64 bits before the shift,
// since shifting a 32-bit value by 32 is undefined. With the top address bit set the result is
// negative in Java, so the host has to unpack it with unsigned shifts.
jlong PeerIpPort(RpcBinding* b) {
  return static_cast<jlong>((static_cast<uint64_t>(rpc::PeerLowestIp(b)) << 32) | rpc::PeerPort(b));
}

// The common end of the three createBinding natives. It returns the new binding as a handle, or 0
// when an argument is refused before any binding is asked for.
jlong Bind(JNIEnv* env, const uint32_t* ips, int n, jint port, jint srcPort, jstring clusterName,
           jint keyType) {
  // A null cluster name is allowed and goes on to the binding call; a name that is given but whose
  // characters cannot be taken is a failure. The characters are held by this local, so they last
  // through the call below.
  Utf cluster(env, clusterName);
  if (clusterName != nullptr && !cluster) return 0;
  // Key types outside the stores would index past them.
  if (keyType < 0 || keyType > ClusterKey) return 0;
  return H(rpc::GetRawBinding(ips, n, static_cast<uint16_t>(port), static_cast<uint16_t>(srcPort),
                              cluster.get(), static_cast<ServerKeyType>(keyType)));
}

// A null array, an empty one and one whose elements cannot be taken all give 0. Addresses after
// the fifth are ignored without an error, so a list of seven binds the first five.
jlong BindIps(JNIEnv* env, jintArray ipaddrs, jint port, jint srcPort, jstring clusterName,
              jint keyType) {
  Ints a(env, ipaddrs);
  if (!a || a.size() == 0) return 0;
  // A binding holds at most five addresses of one server.
  const int n = a.size() < 5 ? a.size() : 5;
  // Java has no unsigned int, so each address arrives as a signed jint. The element-wise copy
  // keeps its 32 bits: -2 becomes 0xFFFFFFFE.
  std::vector<uint32_t> ips(a.get(), a.get() + n);
  return Bind(env, ips.data(), n, port, srcPort, clusterName, keyType);
}

// The reply's message bytes, copied on the RPC thread.
struct RawReply {
  bool got = false;
  std::vector<uint8_t> bytes;
};

// The callback sendRequest gives to RawCall, with arg pointing at the RawReply on the waiting
// caller's stack. It must make no JNI call, because it runs on the RPC thread. A length of zero or
// less leaves the bytes empty, which sendRequest reports to the host as null.
void CopyReply(int len, const void* bytes, void* arg) {
  auto* r = static_cast<RawReply*>(arg);
  r->got = true;
  if (len > 0) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    r->bytes.assign(p, p + len);
  }
}

// Builds the message for the two ticket errors sendRequest passes on; whatever is not
// kErrInvalidTicket gets the "do not have a ticket" wording. The address is printed from its top
// byte down, the same order in which PeerIpPort packs it.
void ThrowTicketError(JNIEnv* env, RpcBinding* b, int err) {
  const uint32_t ip = rpc::PeerLowestIp(b);
  const unsigned port = rpc::PeerPort(b);
  char msg[512];
  std::snprintf(msg, sizeof msg,
                err == kErrInvalidTicket
                    ? "Unable to communicate with %u.%u.%u.%u:%u. Retry after obtaining a new "
                      "ticket using velklogin"
                    : "You do not have a ticket to communicate with %u.%u.%u.%u:%u. Retry after "
                      "obtaining a new ticket using velklogin",
                ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff, port);
  // This leaves a Java exception pending, so the caller has to return to Java without further JNI
  // work.
  ThrowNew(env, "com/velk/security/VelkSecurityException", msg);
}

// Field ids of the request-context class, found on the first waitForRequest.
struct ContextFields {
  // Field ids stay valid for as long as their class is loaded, which is what allows one set to be
  // kept and used by every thread.
  jfieldID binding, context, peerIpPort, programId, procedureId, allowsImpersonation,
      isCrossClusterCall, credsArray;
};
// Null until one lookup has succeeded, then set once and never replaced or freed. The release on
// publishing pairs with the acquire on reading, so a thread that sees the pointer also sees the
// ids behind it.
std::atomic<const ContextFields*> g_ctxFields{nullptr};

// Only the first successful call looks at obj's class; later calls return the stored ids whatever
// object they are given, so all contexts must share the class that declares these fields. A
// failure clears the Java exception and stores nothing, so the next call tries again.
const ContextFields* LookupContextFields(JNIEnv* env, jobject obj) {
  if (const ContextFields* f = g_ctxFields.load(std::memory_order_acquire)) return f;
  jclass c = env->GetObjectClass(obj);
  if (c == nullptr) {
    ClearPending(env);
    return nullptr;
  }
  ContextFields f{};
  struct {
    jfieldID* id;
    const char* name;
    const char* sig;
  } want[] = {{&f.binding, "binding", "J"},
              {&f.context, "context", "J"},
              {&f.peerIpPort, "peerIpPort", "J"},
              {&f.programId, "programId", "I"},
              {&f.procedureId, "procedureId", "I"},
              {&f.allowsImpersonation, "allowsImpersonation", "Z"},
              {&f.isCrossClusterCall, "isCrossClusterCall", "Z"},
              {&f.credsArray, "credsArray", "[B"}};
  bool ok = true;
  for (auto& w : want) {
    *w.id = env->GetFieldID(c, w.name, w.sig);
    // GetFieldID reports a missing field by null with an exception pending. The null test then
    // skips the second half of the condition, so the exception is cleared inside the branch.
    if (*w.id == nullptr || ClearPending(env)) {
      ClearPending(env);
      ok = false;
      break;
    }
  }
  env->DeleteLocalRef(c);
  if (!ok) return nullptr;
  // Racing first calls store equal values; the loser's copy is dropped.
  auto* mine = new ContextFields(f);
  const ContextFields* expected = nullptr;
  // When another thread has published first, the failed exchange writes that thread's pointer into
  // expected, and that is what gets returned.
  if (!g_ctxFields.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
    delete mine;
    return expected;
  }
  return mine;
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_com_velk_fs_jni_RpcNative_createBindingFor(JNIEnv* env, jclass,
                                                                        jint ipaddr, jint port,
                                                                        jstring clusterName,
                                                                        jint keyType) {
  return Guarded<jlong>(0, [&] {
    // One address is passed as a list of length one, so this form shares all the checks of Bind.
    // The source port is the one this process listens on.
    uint32_t ip = static_cast<uint32_t>(ipaddr);
    return Bind(env, &ip, 1, port, rpc::ListenPort(), clusterName, keyType);
  });
}

JNIEXPORT jlong JNICALL Java_com_velk_fs_jni_RpcNative_createBindingForIps(
    JNIEnv* env, jclass, jintArray ipaddrs, jint port, jstring clusterName, jint keyType) {
  return Guarded<jlong>(
      0, [&] { return BindIps(env, ipaddrs, port, rpc::ListenPort(), clusterName, keyType); });
}

JNIEXPORT jlong JNICALL Java_com_velk_fs_jni_RpcNative_createBindingForIpsWithSrcPort(
    JNIEnv* env, jclass, jintArray ipaddrs, jint port, jint srcPort, jstring clusterName,
    jint keyType) {
  // Differs from createBindingForIps only in taking the source port from the host instead of the
  // listening port.
  return Guarded<jlong>(0,
                        [&] { return BindIps(env, ipaddrs, port, srcPort, clusterName, keyType); });
}

JNIEXPORT jlong JNICALL Java_com_velk_fs_jni_RpcNative_getIpPortFromBinding(JNIEnv*, jclass,
                                                                            jlong binding) {
  return binding == 0 ? 0 : PeerIpPort(B(binding));
}

JNIEXPORT jint JNICALL Java_com_velk_fs_jni_RpcNative_init(JNIEnv* env, jclass, jint port,
                                                           jstring clusterName) {
  return Guarded<jint>(-EINVAL, [&]() -> jint {
    Utf cluster(env, clusterName);
    if (clusterName != nullptr && !cluster) return -EINVAL;
    // Starts with no programs to export: a count of 0 and no list. The host can add them later
    // through registerProgramId.
    return rpc::StartAndExport(static_cast<uint16_t>(port), cluster.get(), 0, nullptr);
  });
}

JNIEXPORT jint JNICALL Java_com_velk_fs_jni_RpcNative_initAndExport(JNIEnv* env, jclass, jint port,
                                                                    jstring clusterName,
                                                                    jintArray programIds) {
  return Guarded<jint>(-EINVAL, [&]() -> jint {
    Utf cluster(env, clusterName);
    if (clusterName != nullptr && !cluster) return -EINVAL;
    std::vector<int> progs;
    // A null array means no programs, while an array whose elements cannot be taken fails with
    // -EINVAL. The ids are copied so that the hold on the Java array ends with this block, before
    // the start call.
    if (programIds != nullptr) {
      Ints p(env, programIds);
      if (!p) return -EINVAL;
      progs.assign(p.get(), p.get() + p.size());
    }
    return rpc::StartAndExport(static_cast<uint16_t>(port), cluster.get(),
                               static_cast<int>(progs.size()), progs.data());
  });
}

JNIEXPORT void JNICALL Java_com_velk_fs_jni_RpcNative_registerProgramId(JNIEnv*, jclass,
                                                                        jint programId) {
  GuardedVoid([&] { rpc::ExportProgram(programId); });
}

JNIEXPORT jbyteArray JNICALL Java_com_velk_fs_jni_RpcNative_sendRequest(JNIEnv* env, jclass,
                                                                        jlong jbinding, jint progId,
                                                                        jint procId,
                                                                        jbyteArray jreq) {
  return Guarded<jbyteArray>(nullptr, [&]() -> jbyteArray {
    if (jbinding == 0) return nullptr;
    RawReply reply;
    int err;
    {
      // The enclosing block ends the hold on the request's elements before an exception is thrown
      // or the reply array is made.
      Bytes req(env, jreq);
      if (!req) return nullptr;
      // Program and procedure numbers keep only their low 16 bits. The reply object is declared
      // outside the block because it is read after the call returns.
      err = rpc::RawCall(B(jbinding), static_cast<uint16_t>(progId), static_cast<uint16_t>(procId),
                         req.get(), req.size(), CopyReply, &reply);
    }
    if (err == kErrInvalidTicket || err == kErrNoTicket) {
      ThrowTicketError(env, B(jbinding), err);
      return nullptr;
    }
    // Null stands for a failed call and for an empty reply alike, so the host cannot tell them
    // apart; only ticket errors surface as an exception.
    if (err != 0 || reply.bytes.empty()) return nullptr;
    return NewBytes(env, reply.bytes.data(), reply.bytes.size());
  });
}

JNIEXPORT void JNICALL Java_com_velk_fs_jni_RpcNative_doNotTimeout(JNIEnv*, jclass, jlong binding) {
  if (binding != 0) rpc::SetDoNotTimeout(B(binding));
}

JNIEXPORT void JNICALL Java_com_velk_fs_jni_RpcNative_setAllowImpersonation(JNIEnv*, jclass,
                                                                            jlong binding) {
  if (binding != 0) rpc::SetAllowImpersonation(B(binding));
}

JNIEXPORT jbyteArray JNICALL Java_com_velk_fs_jni_RpcNative_waitForRequest(JNIEnv* env, jclass,
                                                                           jobject jContext) {
  return Guarded<jbyteArray>(nullptr, [&]() -> jbyteArray {
    if (jContext == nullptr) return nullptr;
    // Done before waiting, so that a context object lacking a field is turned away without a call
    // having been taken off and left with no thread to answer it.
    const ContextFields* f = LookupContextFields(env, jContext);
    if (f == nullptr) return nullptr;
    rpc::IncomingCall call = rpc::WaitForCall();
    // The binding and context stored here are the two handles the host gives back to sendReply or
    // rejectCall to finish this call.
    env->SetLongField(jContext, f->binding, H(call.binding));
    env->SetLongField(jContext, f->context, H(call.context));
    env->SetLongField(jContext, f->peerIpPort, PeerIpPort(call.binding));
    env->SetIntField(jContext, f->programId, call.program);
    env->SetIntField(jContext, f->procedureId, call.procedure);
    env->SetBooleanField(jContext, f->allowsImpersonation, call.allowImpersonation);
    env->SetBooleanField(jContext, f->isCrossClusterCall, call.keyType == ClusterKey);
    // A negative length has to become 0 before the cast, since -1 as a size_t would be the largest
    // size there is.
    jbyteArray msg =
        NewBytes(env, call.msg, static_cast<size_t>(call.msgLen > 0 ? call.msgLen : 0));
    // A call without valid credentials must not keep an earlier caller's.
    jbyteArray creds = nullptr;
    if (call.validCreds && call.creds != nullptr) {
      std::string s;
      if (call.creds->SerializeToString(&s)) creds = NewBytes(env, s.data(), s.size());
    }
    // Stored even when null, which is the case for missing, invalid or unserialisable credentials;
    // a context object reused for several calls depends on it.
    env->SetObjectField(jContext, f->credsArray, creds);
    if (creds != nullptr) env->DeleteLocalRef(creds);
    return msg;
  });
}

JNIEXPORT void JNICALL Java_com_velk_fs_jni_RpcNative_sendReply(JNIEnv* env, jclass, jlong binding,
                                                                jlong context, jbyteArray jreply) {
  GuardedVoid([&] {
    // Both handles must come from the same waitForRequest. A zero in either makes this do nothing,
    // and the host is not told.
    if (binding == 0 || context == 0) return;
    Bytes reply(env, jreply);
    if (!reply) return;
    rpc::Reply(B(binding), reinterpret_cast<void*>(static_cast<intptr_t>(context)), reply.get(),
               reply.size());
  });
}

JNIEXPORT void JNICALL Java_com_velk_fs_jni_RpcNative_rejectCall(JNIEnv*, jclass, jlong binding,
                                                                 jlong context) {
  GuardedVoid([&] {
    // Ends a call without a message body; zero handles are ignored as in sendReply.
    if (binding == 0 || context == 0) return;
    rpc::Reject(B(binding), reinterpret_cast<void*>(static_cast<intptr_t>(context)));
  });
}

}  // extern "C"
