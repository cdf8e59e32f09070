// Natives of com.velk.security.JNISecurity: thin conversions between Java
// arrays and strings and the process-wide security context. A native that fails
// hands its error code to the caller's MutableErr and returns null; argument
// errors of the option, server-key and blacklist natives throw
// IllegalArgumentException.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "com_velk_security_JNISecurity.h"
#include "jni/jni_common.h"
#include "jni/jni_util.h"
#include "rpc/client.h"
#include "security/key_store.h"
#include "security/security.h"

using namespace velk::fs;
using namespace velk::fs::jni;

namespace {

// Size of the option buffers, terminator included. The readers force a NUL into the last slot, so
// at most 4095 bytes of text reach Java.
constexpr int kOptionTextLen = 4096;
// Compared with std::string::size(), so the terminator is not counted: a ticket path of 4095 bytes
// is returned whole, one of 4096 bytes gives null.
constexpr size_t kMaxPathLen = 4095;

Security* Sec() { return Security::GetSecurityInstance(); }

// Java can pass any int as a key type, so the natives that use one test it here before it reaches
// Security.
bool ValidKeyType(jint t) { return IsStoredKeyType(t); }

// Hands rc to the caller's MutableErr; the failed native's null result.
jbyteArray Failed(JNIEnv* env, jobject errobj, int rc) {
  // SetMutableErr calls a Java method, which JNI does not allow while an exception is pending. The
  // conversion helpers clear their own failures, so a native may come here straight after one of
  // them has failed.
  SetMutableErr(env, errobj, rc);
  return nullptr;
}

// A serialised message in a new Java array; the native copy is wiped, since it
// may hold keys.
template <class M>
jbyteArray SerializedBytes(JNIEnv* env, const M& m, jobject errobj) {
  std::string s;
  if (!m.SerializeToString(&s)) {
    return Failed(env, errobj, EINVAL);
  }
  // NewBytes copies s into the Java array, so the wipe has to come after it and cannot disturb the
  // result.
  jbyteArray a = NewBytes(env, s.data(), s.size());
  std::memset(s.data(), 0, s.size());
  return a;
}

// The result of a native that makes a ticket and key: it serialised when rc is
// 0, else null with rc handed to MutableErr; tk is wiped either way.
jbyteArray TicketAndKeyReply(JNIEnv* env, int rc, TicketAndKey* tk, jobject errobj) {
  // Serialising reads *tk, so it must be finished before the wipe. The wipe runs on the failure
  // path too, where the call that failed may already have filled part of the message.
  jbyteArray a = rc == 0 ? SerializedBytes(env, *tk, errobj) : Failed(env, errobj, rc);
  WipeTicketAndKey(tk);
  return a;
}

// Envelope work of Encrypt and Decrypt.
jbyteArray Seal(JNIEnv* env, jbyteArray keyArray, jbyteArray bArray, jobject errobj, bool encrypt) {
  // Checks key and data, sizes the output, runs the cipher and copies the result into a Java
  // array. Each failure sets the error holder exactly once, either through Failed or through the
  // shared test of rc at the end.
  Bytes key(env, keyArray);
  Bytes data(env, bArray);
  if (!key || !data || key.size() != KeySizeInBytes) {
    return Failed(env, errobj, EINVAL);
  }
  const int n = data.size();
  // Input shorter than the fixed overhead cannot hold an envelope, so it is refused before a
  // decrypted size is worked out from it.
  if (!encrypt && n < kEnvelopeOverhead) {
    return Failed(env, errobj, EINVAL);
  }
  // Keeps the sealed length within int. The limit is written as a subtraction because n +
  // kEnvelopeOverhead could itself overflow: were the overhead 32, the largest n accepted would be
  // 2147483615.
  if (encrypt && n > INT_MAX - kEnvelopeOverhead) {
    return Failed(env, errobj, EINVAL);
  }
  const int outLen = encrypt ? Security::GetEncryptedSize(n) : Security::GetDecryptedSize(n);
  // The extra byte keeps the vector from being empty when outLen is 0, so data() still points at
  // storage. The cipher is told outLen, not the larger size.
  std::vector<uint8_t> out(static_cast<size_t>(outLen) + 1);
  int got = 0;
  const auto* k = reinterpret_cast<const uint8_t*>(key.get());
  const auto* in = reinterpret_cast<const uint8_t*>(data.get());
  int rc = encrypt ? Security::Encrypt(k, key.size(), in, n, out.data(), outLen, &got)
                   : Security::Decrypt(k, key.size(), in, n, out.data(), outLen, &got);
  jbyteArray result = nullptr;
  if (rc == 0) {
    // Only the got bytes the cipher reports are copied, not the whole buffer.
    result = NewBytes(env, out.data(), static_cast<size_t>(got));
    // A failed allocation becomes an rc like a cipher error, so the one SetMutableErr below
    // reports both.
    if (result == nullptr) rc = ENOMEM;
  }
  // After Decrypt the buffer holds plaintext, possibly in part even when rc is not 0, so it is
  // cleared on both outcomes, once the Java array has its copy. The output of Encrypt is
  // ciphertext and is left alone.
  if (!encrypt) std::memset(out.data(), 0, out.size());
  if (rc != 0) SetMutableErr(env, errobj, rc);
  return result;
}

// The gid list of a ticket native; false when the array cannot be read.
bool GidList(JNIEnv* env, jintArray a, std::vector<uint32_t>* out) {
  Ints g(env, a);
  if (!g) return false;
  // Java has no unsigned int, so ids above 2147483647 arrive negative. The conversion to uint32_t
  // keeps the bits: -2 becomes 4294967294.
  out->assign(g.get(), g.get() + g.size());
  return true;
}

// False for a null or unreadable array as well as for bytes that do not parse, so callers report
// EBADMSG in both cases. On false, *out may be partly filled and callers still wipe it.
bool ParseTicketAndKey(JNIEnv* env, jbyteArray a, TicketAndKey* out) {
  Bytes b(env, a);
  if (!b) return false;
  return out->ParseFromArray(b.get(), b.size());
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_velk_security_JNISecurity_Initialize(JNIEnv*, jclass) { return 0; }

JNIEXPORT jlong JNICALL Java_com_velk_security_JNISecurity_GenerateRandomNumber(JNIEnv*, jclass) {
  return Guarded<jlong>(0, [] { return static_cast<jlong>(Security::GenerateRandomNumber()); });
}

JNIEXPORT void JNICALL Java_com_velk_security_JNISecurity_GenerateRandomBlock(JNIEnv* env, jclass,
                                                                              jbyteArray bArray) {
  GuardedVoid([&] {
    // The third argument asks for copy-back. Without it the destructor would release the elements
    // with JNI_ABORT, and the random bytes could be lost instead of reaching the Java array. They
    // arrive there when b goes out of scope.
    Bytes b(env, bArray, true);
    if (b && b.size() > 0) Security::GenerateRandomBlock(b.get(), static_cast<size_t>(b.size()));
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_velk_security_JNISecurity_Encrypt(JNIEnv* env, jclass,
                                                                        jbyteArray keyArray,
                                                                        jbyteArray bArray,
                                                                        jobject errobj) {
  return Guarded<jbyteArray>(nullptr, [&] { return Seal(env, keyArray, bArray, errobj, true); });
}

JNIEXPORT jbyteArray JNICALL Java_com_velk_security_JNISecurity_Decrypt(JNIEnv* env, jclass,
                                                                        jbyteArray keyArray,
                                                                        jbyteArray bArray,
                                                                        jobject errobj) {
  return Guarded<jbyteArray>(nullptr, [&] { return Seal(env, keyArray, bArray, errobj, false); });
}

JNIEXPORT jint JNICALL Java_com_velk_security_JNISecurity_SetKeyFileInternal(JNIEnv* env, jclass,
                                                                             jint keyType,
                                                                             jstring keyFile) {
  return Guarded<jint>(EINVAL, [&]() -> jint {
    // The result is the error code itself, since this native has no error holder: EINVAL for a
    // refused type or an unreadable path, otherwise whatever SetKeyFile returns.
    if (!ValidKeyType(keyType)) return EINVAL;
    Utf path(env, keyFile);
    if (!path) return EINVAL;
    return Sec()->SetKeyFile(keyType, path.get());
  });
}

JNIEXPORT jint JNICALL Java_com_velk_security_JNISecurity_SetKeyInternal(JNIEnv* env, jclass,
                                                                         jint keyType,
                                                                         jbyteArray keyArray) {
  return Guarded<jint>(0, [&]() -> jint {
    Bytes b(env, keyArray);
    if (!b || !ValidKeyType(keyType)) return 0;
    // k is a second native copy of the key bytes. SetKey takes it by pointer, so it is wiped only
    // after that call has returned.
    Key k;
    k.set_key(b.get(), static_cast<size_t>(b.size()));
    Sec()->SetKey(keyType, &k);
    WipeKey(&k);
    return 0;
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_velk_security_JNISecurity_GetKeyInternal(JNIEnv* env, jclass,
                                                                               jint keytype,
                                                                               jobject errobj) {
  return Guarded<jbyteArray>(nullptr, [&]() -> jbyteArray {
    Key k;
    // A refused key type never reaches GetKey; it takes the same error path with EINVAL.
    int rc = ValidKeyType(keytype) ? Sec()->GetKey(keytype, &k) : EINVAL;
    if (rc != 0) {
      return Failed(env, errobj, rc);
    }
    // The array is made before the wipe because NewBytes reads from k's own storage. Its failure
    // is reported afterwards, when the native key is already gone.
    jbyteArray a = NewBytes(env, k.key().data(), k.key().size());
    WipeKey(&k);
    if (a == nullptr) SetMutableErr(env, errobj, ENOMEM);
    return a;
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_velk_security_JNISecurity_GenerateTicketAndKeyInternal(
    JNIEnv* env, jclass, jint keytype, jstring userNameStr, jint uid, jintArray gidArray,
    jlong expiryTime, jlong maxRenewableTimeSec, jboolean isExternal, jobject errobj) {
  return Guarded<jbyteArray>(nullptr, [&]() -> jbyteArray {
    std::vector<uint32_t> gids;
    Utf name(env, userNameStr);
    // Tested left to right, so the gids are read only for an accepted key type. A null user name
    // passes; a name that is not null is refused only when its characters could not be taken.
    if (!ValidKeyType(keytype) || !GidList(env, gidArray, &gids) ||
        (userNameStr != nullptr && !name)) {
      return Failed(env, errobj, EINVAL);
    }
    TicketAndKey tk;
    // uid, expiry and renewal time are signed in Java and cast to unsigned with their bits kept,
    // so a uid of -1 is passed on as 4294967295 and a negative time as a very large one.
    int rc = Sec()->GenerateTicketAndKey(
        keytype, name.get(), name.size(), static_cast<uint32_t>(uid), gids.data(),
        static_cast<int>(gids.size()), static_cast<uint64_t>(expiryTime),
        static_cast<uint64_t>(maxRenewableTimeSec), isExternal, &tk);
    return TicketAndKeyReply(env, rc, &tk, errobj);
  });
}

JNIEXPORT jbyteArray JNICALL
Java_com_velk_security_JNISecurity_GenerateTicketAndKeyUsingServerKeyInternal(
    JNIEnv* env, jclass, jint keytype, jbyteArray keyArray, jstring userNameStr, jint uid,
    jintArray gidArray, jlong expiryTime, jlong maxRenewableTimeSec, jboolean isExternal,
    jobject errobj) {
  return Guarded<jbyteArray>(nullptr, [&]() -> jbyteArray {
    std::vector<uint32_t> gids;
    Utf name(env, userNameStr);
    Bytes key(env, keyArray);
    // Unlike the user name, the key array is required. Its length is not checked here but passed
    // on with the bytes.
    if (!ValidKeyType(keytype) || !key || !GidList(env, gidArray, &gids) ||
        (userNameStr != nullptr && !name)) {
      return Failed(env, errobj, EINVAL);
    }
    TicketAndKey tk;
    // A static call: the ticket is made with the key passed in, so the process-wide instance that
    // GenerateTicketAndKeyInternal goes through is not consulted.
    int rc = Security::GenerateTicketAndKeyUsingServerKey(
        keytype, reinterpret_cast<const uint8_t*>(key.get()), key.size(), name.get(), name.size(),
        static_cast<uint32_t>(uid), gids.data(), static_cast<int>(gids.size()),
        static_cast<uint64_t>(expiryTime), static_cast<uint64_t>(maxRenewableTimeSec), isExternal,
        &tk);
    return TicketAndKeyReply(env, rc, &tk, errobj);
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_velk_security_JNISecurity_RenewTicketAndKeyInternal(
    JNIEnv* env, jclass, jint keyType, jbyteArray ticketAndKeyArray, jlong expiryTime,
    jobject errobj) {
  return Guarded<jbyteArray>(nullptr, [&]() -> jbyteArray {
    if (!ValidKeyType(keyType)) {
      return Failed(env, errobj, EINVAL);
    }
    TicketAndKey in;
    // A bad key type gives EINVAL, bytes that are not a ticket and key give EBADMSG. The message
    // is wiped even then, as a failed parse can leave fields already read.
    if (!ParseTicketAndKey(env, ticketAndKeyArray, &in)) {
      WipeTicketAndKey(&in);
      return Failed(env, errobj, EBADMSG);
    }
    TicketAndKey out;
    int rc = Sec()->RenewTicketAndKey(keyType, &in, static_cast<uint64_t>(expiryTime), &out);
    // The old ticket and key are needed only for the renewal, so they are wiped whatever rc is;
    // TicketAndKeyReply does the same for the new ones.
    WipeTicketAndKey(&in);
    return TicketAndKeyReply(env, rc, &out, errobj);
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_velk_security_JNISecurity_DecryptTicketInternal(
    JNIEnv* env, jclass, jbyteArray encryptedTicketArray, jobject errobj) {
  return Guarded<jbyteArray>(nullptr, [&]() -> jbyteArray {
    Bytes b(env, encryptedTicketArray);
    // EINVAL here means the array was null or unreadable. Errors about the ticket itself come from
    // DecryptTicketAwait and are handed on unchanged.
    if (!b) {
      return Failed(env, errobj, EINVAL);
    }
    Ticket t;
    int rc = Sec()->DecryptTicketAwait(reinterpret_cast<const uint8_t*>(b.get()), b.size(), &t);
    if (rc != 0) {
      return Failed(env, errobj, rc);
    }
    return SerializedBytes(env, t, errobj);
  });
}

JNIEXPORT jint JNICALL Java_com_velk_security_JNISecurity_SetTicketAndKeyFileInternal(
    JNIEnv* env, jclass, jstring ticketFile) {
  return Guarded<jint>(EINVAL, [&]() -> jint {
    Utf path(env, ticketFile);
    if (!path) return EINVAL;
    return Sec()->SetTicketAndKeyFile(path.get());
  });
}

JNIEXPORT jint JNICALL Java_com_velk_security_JNISecurity_SetTicketAndKeyInternal(
    JNIEnv* env, jclass, jint keytype, jstring clusterNameArray, jbyteArray ticketAndKeyArray) {
  return Guarded<jint>(EINVAL, [&]() -> jint {
    if (!ValidKeyType(keytype)) return EINVAL;
    Utf cluster(env, clusterNameArray);
    // A null cluster name is allowed and passed on as such; only a name whose characters could not
    // be taken is an error.
    if (clusterNameArray != nullptr && !cluster) return EINVAL;
    TicketAndKey tk;
    // Both outcomes meet in rc, so the single wipe below covers a failed parse, a refused ticket
    // and a stored one.
    int rc = ParseTicketAndKey(env, ticketAndKeyArray, &tk)
                 ? Sec()->SetTicketAndKey(keytype, cluster.get(), &tk)
                 : EBADMSG;
    WipeTicketAndKey(&tk);
    return rc;
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_velk_security_JNISecurity_GetTicketAndKeyForClusterInternal(
    JNIEnv* env, jclass, jint keytype, jstring clusterNameArray, jobject errobj) {
  return Guarded<jbyteArray>(nullptr, [&]() -> jbyteArray {
    Utf cluster(env, clusterNameArray);
    if (!ValidKeyType(keytype) || (clusterNameArray != nullptr && !cluster)) {
      return Failed(env, errobj, EINVAL);
    }
    TicketAndKey tk;
    int rc = Sec()->GetTicketAndKeyForCluster(keytype, cluster.get(), &tk);
    return TicketAndKeyReply(env, rc, &tk, errobj);
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_velk_security_JNISecurity_EncodeDataForWritingToKeyFile(
    JNIEnv* env, jclass, jbyteArray bArray, jobject errobj) {
  return Guarded<jbyteArray>(nullptr, [&]() -> jbyteArray {
    Bytes b(env, bArray);
    // The limit is 536870911 * 3 - 64 = 1610612669 bytes. Text that grows by four characters for
    // three bytes would then be about 2147483559 long, still below INT_MAX, so the encoded length
    // fits an int.
    if (!b || b.size() > (INT_MAX / 4) * 3 - 64) {
      return Failed(env, errobj, EINVAL);
    }
    const int cap = Security::GetEncodedLengthForKeyFileData(b.size());
    // One byte more than the encoder is told about, so the buffer is never empty. The text
    // returned is got bytes long, which may be less than cap.
    std::vector<char> out(static_cast<size_t>(cap) + 1);
    int got = 0;
    int rc = Security::EncodeDataForWritingToKeyFile(reinterpret_cast<const uint8_t*>(b.get()),
                                                     b.size(), out.data(), cap, &got);
    if (rc != 0) {
      return Failed(env, errobj, rc);
    }
    jbyteArray a = NewBytes(env, out.data(), static_cast<size_t>(got));
    if (a == nullptr) SetMutableErr(env, errobj, ENOMEM);
    return a;
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_velk_security_JNISecurity_DecodeDataFromKeyFile(
    JNIEnv* env, jclass, jbyteArray bArray, jobject errobj) {
  return Guarded<jbyteArray>(nullptr, [&]() -> jbyteArray {
    Bytes b(env, bArray);
    if (!b) {
      return Failed(env, errobj, EINVAL);
    }
    const auto* text = reinterpret_cast<const char*>(b.get());
    const int cap = Security::GetDecodedLengthForKeyFileData(text, b.size());
    // A negative cap is taken as 0 before the cast, since -2 would turn into a size close to the
    // largest size_t. With cap at 0 the buffer is one byte, the decoder is offered no room, and
    // its own code decides the outcome.
    std::vector<uint8_t> out(static_cast<size_t>(cap > 0 ? cap : 0) + 1);
    int got = 0;
    int rc = Security::DecodeDataFromKeyFile(text, b.size(), out.data(), cap > 0 ? cap : 0, &got);
    jbyteArray a = nullptr;
    if (rc == 0) {
      a = NewBytes(env, out.data(), static_cast<size_t>(got));
      if (a == nullptr) rc = ENOMEM;
    }
    // Key file data may be key material, so the whole buffer is cleared on success and failure
    // alike, after NewBytes has taken its copy.
    std::memset(out.data(), 0, out.size());
    if (rc != 0) SetMutableErr(env, errobj, rc);
    return a;
  });
}

// The int parameter is unnamed and has no effect: the digest is SHA-256, 32 bytes, whatever the
// caller passes. There is no error holder, so an unreadable array simply gives null.
JNIEXPORT jbyteArray JNICALL Java_com_velk_security_JNISecurity_GetHash(JNIEnv* env, jclass, jint,
                                                                        jbyteArray bArray) {
  return Guarded<jbyteArray>(nullptr, [&]() -> jbyteArray {
    Bytes b(env, bArray);
    if (!b) return nullptr;
    uint8_t digest[32];
    Security::Sha256(reinterpret_cast<const uint8_t*>(b.get()), static_cast<size_t>(b.size()),
                     digest);
    return NewBytes(env, digest, sizeof digest);
  });
}

JNIEXPORT jstring JNICALL
Java_com_velk_security_JNISecurity_GetUserTicketAndKeyFileLocation(JNIEnv* env, jclass) {
  // The return type is spelled out because the body returns both nullptr and a jstring, from which
  // the compiler could not deduce one type. Other natives here do it for the same reason.
  return Guarded<jstring>(nullptr, [&]() -> jstring {
    std::string path = Sec()->GetUserTicketFileLocation();
    // A path cut short would name another file.
    if (path.size() > kMaxPathLen) return nullptr;
    return NewString(env, path.c_str());
  });
}

// ---- Cluster options ----

namespace {
// The cluster-name checks of the option readers: false (and an exception
// pending) when the name is missing or the options are not parsed yet.
bool OptionReadable(JNIEnv* env, jstring cluster, const char* nullMsg, const char* earlyMsg) {
  // The null test comes first, so a null name before parsing is done reports the name. On false an
  // exception is pending, and the caller must return at once without further JNI work; the value
  // it returns is not seen by Java.
  if (cluster == nullptr) {
    ThrowIllegalArgument(env, nullMsg);
    return false;
  }
  if (!Sec()->IsParsingDone()) {
    ThrowIllegalArgument(env, earlyMsg);
    return false;
  }
  return true;
}
}  // namespace

JNIEXPORT jboolean JNICALL Java_com_velk_security_JNISecurity_IsSecurityEnabled(JNIEnv* env, jclass,
                                                                                jstring c) {
  return Guarded<jboolean>(JNI_FALSE, [&]() -> jboolean {
    if (!OptionReadable(env, c, "JNISecurity_IsSecurityEnabled: NULL cluster name argument",
                        "JNISecurity_IsSecurityEnabled: called before Parsing Done")) {
      return JNI_FALSE;
    }
    Utf name(env, c);
    // An unreadable name gives false without asking Security, and no exception is left pending.
    return name && Sec()->IsSecurityEnabled(name.get());
  });
}

JNIEXPORT jboolean JNICALL Java_com_velk_security_JNISecurity_IsKerberosEnabled(JNIEnv* env, jclass,
                                                                                jstring c) {
  return Guarded<jboolean>(JNI_FALSE, [&]() -> jboolean {
    if (!OptionReadable(env, c, "JNISecurity_IsKerberosEnabled: NULL cluster name argument",
                        "JNISecurity_IsKerberosEnabled: called before Parsing Done")) {
      return JNI_FALSE;
    }
    Utf name(env, c);
    return name && Sec()->IsKerberosEnabled(name.get());
  });
}

JNIEXPORT jint JNICALL Java_com_velk_security_JNISecurity_GetCldbHttpsPort(JNIEnv* env, jclass,
                                                                           jstring c) {
  return Guarded<jint>(-1, [&]() -> jint {
    if (!OptionReadable(env, c, "JNISecurity_GetCldbHttpsPort: NULL cluster name argument",
                        "JNISecurity_GetCldbHttpsPort: called before Parsing Done")) {
      return -1;
    }
    Utf name(env, c);
    // So -1 comes back both with an exception pending, from the checks above, and without one when
    // the name's characters could not be taken.
    return name ? Sec()->GetCldbHttpsPort(name.get()) : -1;
  });
}

JNIEXPORT jstring JNICALL Java_com_velk_security_JNISecurity_GetCldbPrincipal(JNIEnv* env, jclass,
                                                                              jstring c) {
  return Guarded<jstring>(nullptr, [&]() -> jstring {
    if (!OptionReadable(env, c, "JNISecurity_GetCldbPrincipal: NULL cluster name argument",
                        "JNISecurity_GetCldbPrincipal: called before Parsing Done")) {
      return nullptr;
    }
    Utf name(env, c);
    if (!name) return nullptr;
    std::vector<char> buf(kOptionTextLen);
    // A non-zero code is not passed on: Java sees null and no exception, the same as for an
    // unreadable name.
    if (Sec()->GetCldbPrincipal(name.get(), buf.data(), kOptionTextLen) != 0) return nullptr;
    // NewStringUTF reads up to a NUL, so the last byte is forced to one in case the text filled
    // the buffer.
    buf[kOptionTextLen - 1] = '\0';
    return NewString(env, buf.data());
  });
}

JNIEXPORT jboolean JNICALL Java_com_velk_security_JNISecurity_IsParsingDone(JNIEnv*, jclass) {
  return Guarded<jboolean>(JNI_FALSE, [] { return static_cast<jboolean>(Sec()->IsParsingDone()); });
}

// Opens the option readers, which throw IllegalArgumentException until this has run. The expected
// order is therefore SetClusterOption for the options, then this, then the readers;
// SetClusterOption does not test the flag itself.
JNIEXPORT void JNICALL Java_com_velk_security_JNISecurity_SetParsingDone(JNIEnv*, jclass) {
  GuardedVoid([] { Sec()->SetParsingDone(); });
}

JNIEXPORT jint JNICALL Java_com_velk_security_JNISecurity_SetClusterOption(JNIEnv* env, jclass,
                                                                           jstring c, jstring k,
                                                                           jstring v) {
  return Guarded<jint>(-1, [&]() -> jint {
    // One exception, with the same text, covers a null in any of the three arguments.
    if (c == nullptr || k == nullptr || v == nullptr) {
      ThrowIllegalArgument(env, "JNISecurity_SetClusterOption: NULL cluster name argument");
      return -1;
    }
    Utf cluster(env, c), key(env, k), value(env, v);
    if (!cluster || !key || !value) return -1;
    return Sec()->SetClusterOption(cluster.get(), key.get(), value.get());
  });
}

JNIEXPORT jstring JNICALL Java_com_velk_security_JNISecurity_GetClusterOption(JNIEnv* env, jclass,
                                                                              jstring c,
                                                                              jstring k) {
  return Guarded<jstring>(nullptr, [&]() -> jstring {
    // These checks are made here and not through OptionReadable because the option's key must not
    // be null either.
    if (c == nullptr || k == nullptr) {
      ThrowIllegalArgument(env, "JNISecurity_GetClusterOption: NULL cluster name argument");
      return nullptr;
    }
    if (!Sec()->IsParsingDone()) {
      ThrowIllegalArgument(env, "JNISecurity_GetClusterOption: called before Parsing Done");
      return nullptr;
    }
    Utf cluster(env, c), key(env, k);
    if (!cluster || !key) return nullptr;
    std::vector<char> buf(kOptionTextLen);
    if (Sec()->GetClusterOption(cluster.get(), key.get(), buf.data(), kOptionTextLen) != 0) {
      return nullptr;
    }
    buf[kOptionTextLen - 1] = '\0';
    return NewString(env, buf.data());
  });
}

// ---- Server key and blacklist ----

JNIEXPORT jint JNICALL Java_com_velk_security_JNISecurity_PopulateServerKeyAndTicket(
    JNIEnv* env, jclass, jlongArray bindings, jstring clusterNameStr) {
  return Guarded<jint>(EINVAL, [&]() -> jint {
    if (clusterNameStr == nullptr) {
      ThrowIllegalArgument(env,
                           "JNISecurity_PopulateServerKeyAndTicket: NULL cluster name argument");
      return EINVAL;
    }
    Longs b(env, bindings);
    // An array that is null, unreadable or empty is refused alike. The name was tested first, so
    // with both arguments bad the exception is about the name.
    if (!b || b.size() == 0) {
      ThrowIllegalArgument(
          env, "JNISecurity_PopulateServerKeyAndTicket: No Bindings passed in argument");
      return EINVAL;
    }
    Utf cluster(env, clusterNameStr);
    if (!cluster) return EINVAL;
    std::vector<RpcBinding*> list;
    for (jsize i = 0; i < b.size(); i++) {
      // Each Java long carries a native address, narrowed through intptr_t to the width of a
      // pointer. It is used as it stands, so each element must be the address of a live
      // RpcBinding.
      list.push_back(reinterpret_cast<RpcBinding*>(static_cast<intptr_t>(b.get()[i])));
    }
    return rpc::PopulateServerKey(list.data(), static_cast<int>(list.size()), cluster.get());
  });
}

JNIEXPORT void JNICALL Java_com_velk_security_JNISecurity_BlacklistAndCloseConnections(
    JNIEnv* env, jclass, jintArray uids, jlongArray blacklistTimes, jboolean reinitBlacklist) {
  GuardedVoid([&] {
    Ints u(env, uids);
    // Elements clears the exception of a failed read, so none is pending here and a new one can be
    // thrown.
    if (!u || u.size() == 0) {
      ThrowIllegalArgument(
          env, "JNISecurity_BlacklistAndCloseConnections: No user ids to be blacklisted.");
      return;
    }
    Longs t(env, blacklistTimes);
    if (!t || t.size() == 0) {
      // u is still held when this is thrown and is released with the exception pending; releasing
      // array elements is among the calls JNI allows in that state.
      ThrowIllegalArgument(
          env, "JNISecurity_BlacklistAndCloseConnections: No blacklisting times specified.");
      return;
    }
    // The arrays run in parallel, uids[i] going with blacklistTimes[i], and only one count is
    // passed on, so unequal lengths would read past the end of the shorter one.
    if (u.size() != t.size()) {
      ThrowIllegalArgument(env,
                           "JNISecurity_BlacklistAndCloseConnections: Number of user ids does not "
                           "equal number of blacklist times passed");
      return;
    }
    // Copied because the calls take unsigned elements; a negative Java value keeps its bits.
    std::vector<uint32_t> ids(u.get(), u.get() + u.size());
    std::vector<uint64_t> times(t.get(), t.get() + t.size());
    rpc::BlacklistUsers(ids.data(), times.data(), static_cast<int>(ids.size()), reinitBlacklist);
  });
}

JNIEXPORT void JNICALL Java_com_velk_security_JNISecurity_RemoveFromBlacklist(JNIEnv* env, jclass,
                                                                              jintArray uids) {
  GuardedVoid([&] {
    Ints u(env, uids);
    if (!u || u.size() == 0) {
      ThrowIllegalArgument(env, "JNISecurity_RemoveFromBlacklist: No user ids passed in argument");
      return;
    }
    std::vector<uint32_t> ids(u.get(), u.get() + u.size());
    // No times are needed to lift an entry, so the ids and their count are all that is passed.
    rpc::RemoveFromBlacklist(ids.data(), static_cast<int>(ids.size()));
  });
}

}  // extern "C"
