// One-row atomic natives of com.velk.fs.jni.VelkTableTools: check-and-put (or
// delete), increment and append. Each sends one request to the tablet that
// holds the row, bypassing the put buffers (whose rows of that key it may
// flush first so the server sees them), and follows a tablet that moved (34)
// or went stale with a new fid (116) by looking it up again and resending.
//
// Results: 0; -22 for a handle that is no open table or a request object that
// is missing or breaks the contract; -5 when a background flush of the table
// failed; else the request's error (positive), with the exceptions listed at
// each native. Calling Java thread only; no lock of its own.
#include <sys/uio.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "client/backoff.h"
#include "client/inode.h"
#include "client/vel_client.h"
#include "com_velk_fs_jni_VelkTableTools.h"
#include "common/common_records.h"
#include "common/errors.h"
#include "jni/jni_common.h"
#include "jni/jni_util.h"
#include "jni/row_encoding.h"
#include "jni/table_objects.h"
#include "proto/dbserver.pb.h"
#include "table/db_rpc.h"
#include "table/put_buffer.h"
#include "table/put_path.h"
#include "table/row_col_encoder.h"
#include "table/table_state.h"

using namespace velk::fs;
using namespace velk::fs::jni;

namespace {

constexpr uint16_t kFile = FileId::JniCheckAndPut;
constexpr int kBulkLoading = EOPNOTSUPP;  // the table has the bulk-load attribute
// Payload bytes reserved before encoding at most; the buffer grows beyond.
constexpr int64_t kMaxReserve = 64 << 20;

// Widens a fid part to the type that %llu expects, since variadic arguments are not converted to
// match the format.
unsigned long long U(uint32_t v) { return v; }

// The step through intptr_t brings the 64-bit jlong to pointer width before it becomes a pointer.
VelClient* ClientOf(jlong clntPtr) {
  return reinterpret_cast<VelClient*>(static_cast<intptr_t>(clntPtr));
}

// The bytes of a Java byte array (empty for null).
std::string BytesOf(JNIEnv* env, jbyteArray a) {
  // GetByteArrayRegion copies the bytes out, so no pinned array has to be released on the way
  // back.
  std::string s;
  if (a == nullptr) return s;
  const jsize n = env->GetArrayLength(a);
  s.resize(static_cast<size_t>(n));
  if (n > 0) env->GetByteArrayRegion(a, 0, n, reinterpret_cast<jbyte*>(s.data()));
  return s;
}

// A Java byte-array field of obj; false for a null field.
bool BytesField(JNIEnv* env, jobject obj, jfieldID f, std::string* out) {
  // Tells a null field from an empty array: null returns false and leaves *out as it was, while a
  // zero-length array returns true with an empty string.
  auto a = static_cast<jbyteArray>(env->GetObjectField(obj, f));
  if (a == nullptr) return false;
  *out = BytesOf(env, a);
  env->DeleteLocalRef(a);
  return true;
}

// A key in a form fit for a trace line. The 64-byte buffer bounds the text, so a long key is not
// shown whole.
std::string Printable(const std::string& key) {
  char buf[64];
  DumpPrintableString(key.data(), key.size(), buf, sizeof buf);
  return buf;
}

// What every native does before its request: the table and its client, and
// the table's pending background-flush error. 0, or the native's result.
struct Frame {
  // OpenFrame fills these. The frame owns none of the objects and frees nothing, so it can go out
  // of scope on any return path.
  VelClient* client = nullptr;
  Inode* table = nullptr;
  TableState* state = nullptr;
  std::string name;
};

// Runs first in each native, before anything is read from the table or the client. On failure
// state and name stay unset, so the caller must return the result at once.
int OpenFrame(jlong clntPtr, jlong filePtr, const char* op, Frame* fr) {
  fr->table = UsableTable(filePtr);
  if (fr->table == nullptr || clntPtr == 0) {
    FidMsg none;
    // The table's fid can be shown when just the client handle is missing; with no usable table
    // the trace prints a default fid rather than reading through the bad handle.
    const FidMsg& fid = filePtr != 0 && fr->table != nullptr ? fr->table->primaryFid() : none;
    VELK_GTRACE(JniCommon, Err, "Invalid operation %s on %llu.%llu.%llu", op, U(fid.cid()),
                U(fid.cinum()), U(fid.uniq()));
    return -EINVAL;
  }
  fr->client = ClientOf(clntPtr);
  fr->state = TableStateOf(fr->table);
  fr->name = TableTraceName(fr->table);
  return 0;
}

// The messages of the send loop, per native.
struct LoopTraces {
  // The callbacks are plain function pointers, so the lambdas assigned to them cannot capture and
  // get all they print as arguments. SendLoop calls them without a null test: a native with
  // nothing to say must supply an empty lambda, as kCapTraces does for its error message.
  const char* op;  // "checkAndPutOrDelete", "increment", "append"
  void (*erange)(const Frame&);
  void (*staleRetry)(const Frame&);
  void (*staleFinal)(const Frame&, const FidMsg& tablet, int err);
  void (*bulkLoad)();
  void (*error)(const Frame&, const FidMsg& tablet, int err);
};

// Looks up key's tablet and sends the request (send(tablet fid)) until it is
// answered: again to a freshly looked-up tablet after 34, and after 116 when
// the tablet's fid changed. *schemaOld is set when any reply said the schema
// version is old. 0, a lookup's error as it came, 116 when the refreshed
// tablet is the same, 95 for a table being bulk-loaded, else the request's
// error made positive.
template <class Send>
int SendLoop(const Frame& fr, const std::string& key, const LoopTraces& tr, Send send) {
  ClientTabletLookup lookup(fr.client, fr.table->primaryFid());
  TabletCache& cache = fr.state->tablets();
  TabletEntry te;
  // A lookup error goes back with its sign unchanged, here and after a retry, unlike a request
  // error, which is made positive below.
  int rc = cache.GetTabletEntry(&lookup, StringRef(key), &te, false);
  if (rc != 0) return rc;
  for (;;) {
    rc = send(te.fid());
    if (rc == 0) return 0;
    if (rc == ERANGE || rc == ESTALE) {
      // Copied before te is looked up again, because the comparison after a 116 needs the fid the
      // request was sent to.
      FidMsg sent = te.fid();
      if (rc == ERANGE) tr.erange(fr);
      // The entry has to be dropped before the next lookup, which would otherwise be free to
      // answer with the tablet that just refused the request.
      cache.InvalidateTabletEntry(&te);
      // Keeps the reason for the retry, as rc is overwritten by the lookup on the next line.
      const int err = rc;
      rc = cache.GetTabletEntry(&lookup, StringRef(key), &te, false);
      if (rc != 0) return rc;
      // After 34 the request is sent again whatever fid the lookup gives. After 116 the fid must
      // differ: if tablet A answered 116 and the lookup yields A again, the loop ends with 116; if
      // it yields B, the request goes to B.
      if (err == ESTALE) {
        if (SameFid(te.fid(), sent)) {
          tr.staleFinal(fr, sent, ESTALE);
          return ESTALE;
        }
        tr.staleRetry(fr);
      }
      continue;
    }
    // Done before the bulk-load test so that -95 and 95 are both recognised. A table being
    // bulk-loaded gets two callbacks, bulkLoad and then error.
    if (rc < 0) rc = -rc;
    if (rc == kBulkLoading) tr.bulkLoad();
    tr.error(fr, te.fid(), rc);
    return rc;
  }
}

// The encoder's output callback: arg is the string given to RowColEncoder::Init. The string grows
// with each piece, so unlike a fixed buffer it needs no second pass when the size estimate was
// short.
void AppendBytes(void* arg, const char* data, size_t len) {
  static_cast<std::string*>(arg)->append(data, len);
}

// The key followed by the payload as one byte string: the key's checksum from
// lane 0 and the payload's from lane (key length mod 4).
uint32_t KeyPayloadCrc(const std::string& key, const std::string& payload) {
  // The order of the two entries is part of the result: key first, then payload. The casts are
  // there because iovec has only a non-const pointer.
  iovec iov[2] = {{const_cast<char*>(key.data()), key.size()},
                  {const_cast<char*>(payload.data()), payload.size()}};
  return ComputeCRC(0, 0, 1, payload.size(), iov, 2);
}

// The families and cell arrays of a put object; false when the counts do not
// match the arrays (or a cell array is missing while cells are named).
struct PutCells {
  // The two vectors run in parallel: cellsPerFamily[i] cells belong to families[i], and the cells
  // of all families follow each other in keyvals. The keyvals member is a JNI local reference that
  // the caller must delete, also after ReadPutCells returned false.
  std::vector<jint> families, cellsPerFamily;
  jobjectArray keyvals = nullptr;
  jsize numKeyvals = 0;
};

// Checks everything the encoding loops rely on, so that they can index keyvals by a running cell
// number without a bounds test of their own.
bool ReadPutCells(JNIEnv* env, jobject put, PutCells* pc) {
  const FieldGroup& f = PutFields();
  const jint numFamilies = env->GetIntField(put, f[kPutNumFamilies]);
  if (numFamilies < 0) return false;
  auto fams = static_cast<jintArray>(env->GetObjectField(put, f[kPutFamilies]));
  auto cpf = static_cast<jintArray>(env->GetObjectField(put, f[kPutCellsPerFamily]));
  // With no families the two arrays may be null. Otherwise they may be longer than numFamilies,
  // and just the first numFamilies entries are read.
  bool ok = numFamilies == 0 ||
            (fams != nullptr && cpf != nullptr && env->GetArrayLength(fams) >= numFamilies &&
             env->GetArrayLength(cpf) >= numFamilies);
  if (ok && numFamilies > 0) {
    pc->families.resize(static_cast<size_t>(numFamilies));
    pc->cellsPerFamily.resize(static_cast<size_t>(numFamilies));
    env->GetIntArrayRegion(fams, 0, numFamilies, pc->families.data());
    env->GetIntArrayRegion(cpf, 0, numFamilies, pc->cellsPerFamily.data());
  }
  // Both references are released before the failure return below; at that point keyvals has not
  // been fetched yet.
  if (fams != nullptr) env->DeleteLocalRef(fams);
  if (cpf != nullptr) env->DeleteLocalRef(cpf);
  if (!ok) return false;
  // Summed in 64 bits, since two counts near the jint limit would overflow 32.
  int64_t cells = 0;
  for (jint n : pc->cellsPerFamily) {
    if (n < 0) return false;
    cells += n;
  }
  pc->keyvals = static_cast<jobjectArray>(env->GetObjectField(put, f[kPutKeyvals]));
  pc->numKeyvals = pc->keyvals != nullptr ? env->GetArrayLength(pc->keyvals) : 0;
  // Counts of 2 and 3 need at least 5 elements in keyvals; further elements are tolerated and not
  // encoded. A null array has length 0 and so passes when no cells are named.
  return cells <= pc->numKeyvals;
}

// ---- check-and-put ----

const LoopTraces kCapTraces = {
    "checkAndPutOrDelete",
    [](const Frame& fr) {
      VELK_GTRACE(JniCommon, Debug,
                  "Table %s, ERANGE in checkAndPutOrDelete operation. Retrying with new tablet.",
                  fr.name.c_str());
    },
    [](const Frame& fr) {
      VELK_GTRACE(JniCommon, Debug,
                  "Table %s, ESTALE in checkAndPutOrDelete operation. Retrying with new tablet.",
                  fr.name.c_str());
    },
    [](const Frame& fr, const FidMsg&, int err) {
      VELK_GTRACE(JniCommon, Err,
                  "Error in checkAndPutOrDelete operation for table %s, error %s(%lld)",
                  fr.name.c_str(), STRERROR(err), static_cast<long long>(err));
    },
    [] {
      VELK_GTRACE(JniCommon, Err,
                  "Cannot perform checkAndPutOrDelete since the bulkload attributeis set on the "
                  "table");
    },
    // Traced by the native, which knows whether the put ran.
    [](const Frame&, const FidMsg&, int) {},
};

// Encodes the put's cells family by family into *payload (grown as needed)
// and describes each family in req; 0, or -22 for a missing or malformed cell,
// -7 for a row past the size limit.
int EncodePut(JNIEnv* env, jobject put, const std::string& key, const std::string& name,
              CheckAndPutRequest* req, std::string* payload) {
  const FieldGroup& f = PutFields();
  PutCells pc;
  // The verdict is held back until the trace and the rc set below, so that a refused put takes the
  // same exit as a bad cell, where the keyvals reference is deleted.
  const bool cellsOk = ReadPutCells(env, put, &pc);
  const jint numCells = env->GetIntField(put, f[kPutNumCells]);
  const jlong rowTotalBytes = env->GetLongField(put, f[kPutRowTotalBytes]);
  const jbyte type = env->GetByteField(put, f[kPutType]);
  // The host's estimate, in 64 bits; the buffer grows past it when it is short.
  int64_t estimate = static_cast<int64_t>(rowTotalBytes > 0 ? rowTotalBytes : 0) +
                     static_cast<int64_t>(pc.families.size()) +
                     7 * static_cast<int64_t>(numCells > 0 ? numCells : 0) -
                     static_cast<int64_t>(key.size()) + 32;
  // With no cells, no row bytes and a 40-byte key the sum is -8, which would turn into a huge
  // size_t in the reserve below. In the usual case 100 row bytes, 2 families, 3 cells and a
  // 10-byte key give 100 + 2 + 21 - 10 + 32 = 145.
  if (estimate < 32) estimate = 32;
  // This reserves capacity and leaves the string empty. The cap keeps an inflated count in the
  // Java object from claiming more than 64 MiB up front.
  payload->reserve(static_cast<size_t>(estimate < kMaxReserve ? estimate : kMaxReserve));
  VELK_GTRACE(JniCommon, Debug,
              "CheckAndPutOrDeleteRPC: table %s, numFamilies: %lld, payLoadLength = %llu, "
              "tempbuf.off = %llu, tempbuf.length = %llu",
              name.c_str(), static_cast<long long>(pc.families.size()),
              static_cast<unsigned long long>(estimate), 0ULL,
              static_cast<unsigned long long>(payload->capacity()));
  int rc = cellsOk ? 0 : -EINVAL;
  RowColEncoder enc;
  enc.Init(AppendBytes, payload);
  // Runs on across families and is never reset: with counts 2, 0, 3 the first family takes
  // elements 0 and 1 and the third takes 2 to 4.
  int cell = 0;
  for (size_t i = 0; rc == 0 && i < pc.families.size(); i++) {
    // A family without cells gets no entry in the request and uses up no cell index.
    if (pc.cellsPerFamily[i] <= 0) continue;
    enc.Reset();
    // The families lie back to back in one payload, so the recorded lengths, in this order, are
    // what separates them. A payload that grows from 40 to 65 bytes gives this family a length of
    // 25.
    const size_t before = payload->size();
    for (jint c = 0; c < pc.cellsPerFamily[i]; c++, cell++) {
      if (JniReadKeyValueAt(env, pc.keyvals, cell, &enc, static_cast<char>(type), nullptr) != 0) {
        rc = -EINVAL;
        break;
      }
    }
    FamilyValueIndex* fv = req->add_putfamilies();
    fv->set_id(pc.families[i]);
    fv->set_length(static_cast<uint32_t>(payload->size() - before));
  }
  if (pc.keyvals != nullptr) env->DeleteLocalRef(pc.keyvals);
  if (rc != 0) {
    VELK_GTRACE(JniCommon, Err, "Invalid CheckAndPutOrDelete request for table %s", name.c_str());
    return rc;
  }
  // Tested on the bytes really encoded, with the key counted in, because the estimate above may be
  // off in either direction.
  if (payload->size() + key.size() > kMaxPutRowSize) return -E2BIG;
  return 0;
}

// ---- increment ----

const LoopTraces kIncTraces = {
    "increment",
    [](const Frame& fr) {
      VELK_GTRACE(JniCommon, Debug,
                  "Table %s, ERANGE in increment operation. Retrying with new tablet.",
                  fr.name.c_str());
    },
    [](const Frame& fr) {
      VELK_GTRACE(JniCommon, Debug,
                  "Table %s, ESTALE in increment operation. Retrying with new tablet.",
                  fr.name.c_str());
    },
    [](const Frame& fr, const FidMsg& t, int err) {
      VELK_GTRACE(JniCommon, Err,
                  "Error in increment operation for table %s, error: %s(%lld) for fid "
                  "%llu.%llu.%llu",
                  fr.name.c_str(), STRERROR(err), static_cast<long long>(err), U(t.cid()),
                  U(t.cinum()), U(t.uniq()));
    },
    [] {
      VELK_GTRACE(JniCommon, Err,
                  "Cannot perform IncrementRPC since the bulkload attribute is set on the table");
    },
    [](const Frame& fr, const FidMsg&, int err) {
      VELK_GTRACE(JniCommon, Err, "Error in increment operation for table %s, error: %s(%lld)",
                  fr.name.c_str(), STRERROR(err), static_cast<long long>(err));
    },
};

// ---- append ----

const LoopTraces kAppendTraces = {
    "append",
    [](const Frame&) {
      VELK_GTRACE(JniCommon, Debug, "ERANGE in append operation. Retrying with new tablet.");
    },
    [](const Frame& fr) {
      VELK_GTRACE(JniCommon, Debug,
                  "Table %s, ESTALE in append operation. Retrying with new tablet.",
                  fr.name.c_str());
    },
    [](const Frame& fr, const FidMsg& t, int err) {
      VELK_GTRACE(
          JniCommon, Err, "Error in append operation table %s, fid = %llu.%llu.%llu, error  = %lld",
          fr.name.c_str(), U(t.cid()), U(t.cinum()), U(t.uniq()), static_cast<long long>(err));
    },
    [] {
      VELK_GTRACE(JniCommon, Err,
                  "Cannot perform append since the bulkload attribute is set on the table");
    },
    [](const Frame& fr, const FidMsg& t, int err) {
      VELK_GTRACE(JniCommon, Err,
                  "Error in append operation on table %s, fid = %llu.%llu.%llu, error  = %lld",
                  fr.name.c_str(), U(t.cid()), U(t.cinum()), U(t.uniq()),
                  static_cast<long long>(err));
    },
};

// Sends the table's buffered puts of key's range; traced when it fails.
int FlushKey(const Frame& fr, const std::string& key, bool withTable) {
  // A table without put buffers has nothing to flush and counts as success. The error is traced
  // here and also returned, and each native decides whether it ends the call.
  TablePuts* puts = fr.state->puts();
  const int rc = puts != nullptr ? puts->FlushRange(fr.client, StringRef(key)) : 0;
  if (rc != 0) {
    if (withTable) {
      VELK_GTRACE(JniCommon, Err,
                  "Failed to flush buffered puts for table %s, in range or key=%s, error = %lld",
                  fr.name.c_str(), Printable(key).c_str(), static_cast<long long>(rc));
    } else {
      VELK_GTRACE(JniCommon, Err, "Failed to flush buffered puts in range or key=%s, error = %lld",
                  Printable(key).c_str(), static_cast<long long>(rc));
    }
  }
  return rc;
}

// Called after the send loop whether or not the request succeeded, so the schema is updated at
// most once per call however many replies reported an old version.
void FinishFrame(const Frame& fr, bool schemaOld) {
  if (schemaOld) UpdateSchema(fr.table, fr.client);
}

}  // namespace

extern "C" {

// Sends the comparison and the put in one request. Result 0 says the request was answered, not
// that the put was applied; that shows in the put object's status field. Malformed cells give -22
// and a row above the size limit gives -7, both before anything is flushed or sent.
JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkTableTools_CheckAndPutOrDeleteRPC(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jbyteArray jkey, jboolean useCf,
    jint familyid, jbyteArray jcolumn, jbyteArray jvalue, jobject putObj, jboolean shouldFlush) {
  return Guarded<jint>(-EINVAL, [&]() -> jint {
    Frame fr;
    int rc = OpenFrame(clntPtr, filePtr, "CheckAndPutOrDeleteRPC", &fr);
    if (rc != 0) return rc;
    // GetPutFields has to succeed before any id from PutFields is used on the object, since a JNI
    // field id is valid just for objects of its class.
    if (putObj == nullptr || jkey == nullptr || !GetPutFields(env, putObj)) {
      VELK_GTRACE(JniCommon, Err, "Invalid CheckAndPutOrDelete request for table %s",
                  fr.name.c_str());
      return -EINVAL;
    }
    // Comes after the argument checks, so a call refused for its arguments returns without
    // touching the table's flush state.
    if (fr.state->tablets().check_and_clear_periodic_flush() != 0) return -EIO;
    const FidMsg& tfid = fr.table->primaryFid();
    VELK_GTRACE(JniCommon, Debug,
                "-- Enter JNI CheckAndPutOrDeleteRPC -- table %s, fid = %llu.%llu.%llu",
                fr.name.c_str(), U(tfid.cid()), U(tfid.cinum()), U(tfid.uniq()));
    const std::string key = BytesOf(env, jkey);
    CheckAndPutRequest req;
    req.set_key(key);
    if (useCf) req.set_family(familyid);
    // BytesOf turns null into an empty string, so the null tests here keep an absent column or
    // value apart from a zero-length one.
    if (jcolumn != nullptr) req.set_qualifier(BytesOf(env, jcolumn));
    if (jvalue != nullptr) req.set_value(BytesOf(env, jvalue));
    const jbyte type = env->GetByteField(putObj, PutFields()[kPutType]);
    // The cell arrays of the put are neither read nor checked on this path.
    if (type == 17 || type == 18) {
      // A whole-row delete: the key's checksum and nothing of the put.
      req.set_putisdelete(true);
      req.set_putcrc(XorCrc32::ComputeUnalign(reinterpret_cast<const uint8_t*>(key.data()), 0,
                                              static_cast<int>(key.size())));
    } else {
      std::string payload;
      rc = EncodePut(env, putObj, key, fr.name, &req, &payload);
      if (rc != 0) return rc;
      // The checksum must be taken before the next line moves the payload away.
      req.set_putcrc(KeyPayloadCrc(key, payload));
      req.set_putdata(std::move(payload));
      req.set_putisdelete(false);
    }
    if (shouldFlush) FlushKey(fr, key, true);  // the check goes on regardless
    bool schemaOld = false;
    bool executed = false;
    rc = SendLoop(fr, key, kCapTraces, [&](const FidMsg& tablet) {
      // Read anew for every send, so a resend carries the version the table has at that moment.
      req.set_schemaversion(SchemaVersion(fr.table));
      CheckAndPutResponse resp;
      const int r = DBCheckAndPutRPC(fr.client, fr.table, tablet, &req, &resp);
      // Sticky on purpose: if the first tablet reports an old schema and the retry does not, the
      // update at the end still happens. The executed flag below instead follows the latest reply.
      if (resp.schemaversionold()) schemaOld = true;
      executed = resp.executedput();
      return r;
    });
    if (rc != 0) {
      VELK_GTRACE(JniCommon, Err,
                  "Error in checkAndPutOrDelete operation for table %s, error %s(%lld) "
                  "putExecuted=%lld",
                  fr.name.c_str(), STRERROR(rc), static_cast<long long>(rc),
                  static_cast<long long>(executed));
    }
    // Set whenever the last reply said the put ran, even if that reply also carried an error.
    // Otherwise the field keeps the value it had, so Java must not expect it to be cleared here.
    if (executed) env->SetIntField(putObj, PutFields()[kPutStatus], 1);
    FinishFrame(fr, schemaOld);
    VELK_GTRACE(JniCommon, Debug,
                "-- Exit JNI CheckAndPutOrDeleteRPC table %s, fid = %llu.%llu.%llu err=%lld",
                fr.name.c_str(), U(tfid.cid()), U(tfid.cinum()), U(tfid.uniq()),
                static_cast<long long>(rc));
    return rc;
  });
}

// Turns the row constraint's columns and the deltas into one request and stores the new values and
// the timestamp back into the Java object. The result is -22 for an unusable object or a reply
// with the wrong number of cells, and a cell's own status when the server reports one.
JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkTableTools_IncrementRPC(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jobject incObj, jboolean shouldFlush) {
  return Guarded<jint>(-EINVAL, [&]() -> jint {
    Frame fr;
    int rc = OpenFrame(clntPtr, filePtr, "IncrementRPC", &fr);
    if (rc != 0) return rc;
    if (incObj == nullptr || !GetIncrementFields(env, incObj)) {
      VELK_GTRACE(JniCommon, Err, "Empty increment object received for table %s", fr.name.c_str());
      return -EINVAL;
    }
    if (fr.state->tablets().check_and_clear_periodic_flush() != 0) return -EIO;
    const FidMsg& tfid = fr.table->primaryFid();
    VELK_GTRACE(JniCommon, Debug, "-- Enter JNI IncrementRPC -- table %s, fid = %llu.%llu.%llu",
                fr.name.c_str(), U(tfid.cid()), U(tfid.cinum()), U(tfid.uniq()));
    const FieldGroup& f = IncrementFields();
    IncrementRequest req;
    std::string key;
    // Each step runs only if the ones before it succeeded, and all failures meet in the single
    // test further down, after the local references are released.
    bool ok = BytesField(env, incObj, f[kIncKey], &key);
    jobject rcObj = ok ? env->GetObjectField(incObj, f[kIncRowConstraint]) : nullptr;
    ok = ok && SetRowConstraint(env, rcObj, req.mutable_constraint(), false) == 0;
    if (rcObj != nullptr) env->DeleteLocalRef(rcObj);
    int numColumns = 0;
    // Columns are counted over all families: qualifiers of 2 and 1 columns make 3, and the deltas
    // array must then have exactly 3 elements.
    for (const Qualifier& q : req.constraint().qualifiers()) numColumns += q.qualifiers_size();
    // One amount per column, at least one.
    auto deltas =
        ok ? static_cast<jlongArray>(env->GetObjectField(incObj, f[kIncDeltas])) : nullptr;
    if (deltas != nullptr) {
      const jsize n = env->GetArrayLength(deltas);
      if (n >= 1 && n == numColumns) {
        std::vector<jlong> v(static_cast<size_t>(n));
        env->GetLongArrayRegion(deltas, 0, n, v.data());
        for (jlong d : v) req.add_amount(d);
      }
      env->DeleteLocalRef(deltas);
    }
    // A null or mismatched deltas array shows up here as a request without amounts. An object that
    // names no columns ends here too, because at least one delta is required.
    if (!ok || req.amount_size() == 0) {
      VELK_GTRACE(JniCommon, Err, "Empty increment object received for table %s", fr.name.c_str());
      return -EINVAL;
    }
    req.set_key(key);
    // Unlike in check-and-put, a failed flush ends the call: the increment would otherwise be
    // applied to a value that lacks the buffered puts.
    if (shouldFlush && (rc = FlushKey(fr, key, true)) != 0) return rc;
    bool schemaOld = false;
    // Limits the trace to the first send; resends to another tablet do not repeat it.
    bool looked = false;
    IncrementResponse resp;
    rc = SendLoop(fr, key, kIncTraces, [&](const FidMsg& tablet) {
      if (!looked) {
        VELK_GTRACE(JniCommon, Debug, "IncrementRPC: table %s, keySize = %lld, numColumns = %lld",
                    fr.name.c_str(), static_cast<long long>(key.size()),
                    static_cast<long long>(numColumns));
        looked = true;
      }
      req.set_schemaversion(SchemaVersion(fr.table));
      // The response outlives the loop because its cells are read afterwards, so what an earlier
      // attempt left in it must go before each send.
      resp.Clear();
      const int r = DBIncrementRPC(fr.client, fr.table, tablet, &req, &resp);
      if (resp.schemaversionold()) schemaOld = true;
      return r;
    });
    if (rc == 0) {
      const int n = resp.cells_size();
      // Values are matched to columns by position alone, so with a different count none can be
      // assigned and the Java object stays untouched.
      if (n != numColumns) {
        VELK_GTRACE(JniCommon, Err,
                    "Invalid response for increment requested (%lld), returned  (%lld)",
                    static_cast<long long>(numColumns), static_cast<long long>(n));
        rc = -EINVAL;
      } else {
        std::vector<jlong> values(static_cast<size_t>(n));
        // All statuses are looked at and a later error replaces an earlier one: if the three cells
        // come out as 0, 5 and 13, the result is 13. The values and the timestamp are still stored
        // below in that case.
        for (int i = 0; i < n; i++) {
          values[static_cast<size_t>(i)] = resp.cells(i).newvalue();
          // A status no error takes (negative, or INT_MIN) is EIO, as for the reply's own.
          if (const int s = ServerStatus(resp.cells(i).status()); s != 0) {
            kIncTraces.error(fr, tfid, s);
            rc = s;
          }
        }
        jlongArray arr = env->NewLongArray(n);
        if (arr == nullptr) {
          rc = -ENOMEM;  // the Java exception stays pending for the host
        } else {
          if (n > 0) env->SetLongArrayRegion(arr, 0, n, values.data());
          env->SetObjectField(incObj, f[kIncNewValues], arr);
          env->SetLongField(incObj, f[kIncTimestamp], resp.timestamp());
          // The field now holds its own reference to the array, so the local one can go.
          env->DeleteLocalRef(arr);
        }
      }
    }
    FinishFrame(fr, schemaOld);
    VELK_GTRACE(JniCommon, Debug, "-- Exit JNI IncrementRPC -- table %s, fid = %llu.%llu.%llu",
                fr.name.c_str(), U(tfid.cid()), U(tfid.cinum()), U(tfid.uniq()));
    return rc;
  });
}

// Sends the put's cells as values to append and, if asked, writes the resulting values back into
// the same KeyValue objects. An unusable put object gives -22, but cell arrays that do not match
// the counts, or a cell that cannot be read, give a positive 22.
JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkTableTools_AppendRPC(JNIEnv* env, jclass,
                                                                     jlong clntPtr, jlong filePtr,
                                                                     jobject putObj,
                                                                     jboolean needResult,
                                                                     jboolean shouldFlush) {
  return Guarded<jint>(-EINVAL, [&]() -> jint {
    Frame fr;
    int rc = OpenFrame(clntPtr, filePtr, "AppendRPC", &fr);
    if (rc != 0) return rc;
    std::string key;
    // The order matters: the object's fields are read only once GetPutFields has accepted it. Put
    // types other than 0 are refused.
    const bool ok = putObj != nullptr && GetPutFields(env, putObj) &&
                    BytesField(env, putObj, PutFields()[kPutKey], &key) &&
                    env->GetByteField(putObj, PutFields()[kPutType]) == 0;
    if (!ok) {
      VELK_GTRACE(JniCommon, Err, "Invalid Append request for table %s", fr.name.c_str());
      return -EINVAL;
    }
    if (fr.state->tablets().check_and_clear_periodic_flush() != 0) return -EIO;
    const FidMsg& tfid = fr.table->primaryFid();
    VELK_GTRACE(JniCommon, Debug, "-- Enter JNI AppendRPC -- table %s, fid = %llu.%llu.%llu",
                fr.name.c_str(), U(tfid.cid()), U(tfid.cinum()), U(tfid.uniq()));
    AppendRequest req;
    PutCells pc;
    if (!ReadPutCells(env, putObj, &pc)) {
      // The reference is set when the counts failed against the length of keyvals, and still null
      // when the check stopped earlier.
      if (pc.keyvals != nullptr) env->DeleteLocalRef(pc.keyvals);
      VELK_GTRACE(JniCommon, Err, "Invalid Append request for table %s", fr.name.c_str());
      return EINVAL;
    }
    int cell = 0;
    for (size_t i = 0; rc == 0 && i < pc.families.size(); i++) {
      if (pc.cellsPerFamily[i] <= 0) continue;
      Qualifier* q = req.mutable_constraint()->add_qualifiers();
      q->set_family(pc.families[i]);
      // The cell number carries on from one family to the next, and the write-back below uses the
      // same numbering to find the KeyValue of a returned value.
      for (jint c = 0; rc == 0 && c < pc.cellsPerFamily[i]; c++, cell++) {
        rc = JniReadKeyValueAt(env, pc.keyvals, cell, q, &req);
      }
    }
    if (rc != 0) {
      if (pc.keyvals != nullptr) env->DeleteLocalRef(pc.keyvals);
      return EINVAL;  // a missing cell: nothing sent
    }
    req.set_needresults(needResult);
    req.set_key(key);
    // As for increment, a failed flush stops the call before anything is sent, and its error is
    // returned unchanged.
    if (shouldFlush && (rc = FlushKey(fr, key, false)) != 0) {
      if (pc.keyvals != nullptr) env->DeleteLocalRef(pc.keyvals);
      return rc;
    }
    bool schemaOld = false;
    AppendResponse resp;
    rc = SendLoop(fr, key, kAppendTraces, [&](const FidMsg& tablet) {
      req.set_schemaversion(SchemaVersion(fr.table));
      resp.Clear();
      const int r = DBAppendRPC(fr.client, fr.table, tablet, &req, &resp);
      if (resp.schemaversionold()) schemaOld = true;
      return r;
    });
    // Without needResult the reply's values are not looked at and the Java objects stay as they
    // were.
    if (rc == 0 && needResult) {
      if (resp.newvalues_size() != req.values_size()) {
        VELK_GTRACE(JniCommon, Err,
                    "Invalid response for append requested (%lld), returned  (%lld)",
                    static_cast<long long>(req.values_size()),
                    static_cast<long long>(resp.newvalues_size()));
        rc = -EINVAL;
      } else {
        env->SetLongField(putObj, PutFields()[kPutRowTimeStamp], resp.timestamp());
        // Values are stored one by one, so when the loop breaks at cell 2, cells 0 and 1 and the
        // row timestamp are already updated although the result is an error.
        for (int i = 0; i < resp.newvalues_size(); i++) {
          jobject kv = env->GetObjectArrayElement(pc.keyvals, i);
          if (kv == nullptr || !GetKeyValueFields(env, kv)) {
            // A failed element access or field lookup can leave a Java exception pending; it is
            // cleared because this failure is reported through the return value.
            ClearPending(env);
            if (kv != nullptr) env->DeleteLocalRef(kv);
            rc = -EINVAL;
            break;
          }
          const std::string& v = resp.newvalues(i);
          jbyteArray a = NewBytes(env, v.data(), v.size());
          if (a == nullptr) {
            env->DeleteLocalRef(kv);
            rc = -ENOMEM;
            break;
          }
          env->SetObjectField(kv, KeyValueFields()[kKvValue], a);
          // Both references are dropped in every round, since local references would otherwise
          // pile up until the native returns, two for each cell of the row.
          env->DeleteLocalRef(a);
          env->DeleteLocalRef(kv);
        }
      }
    }
    // Kept until here because the write-back needs the array after the request was answered.
    if (pc.keyvals != nullptr) env->DeleteLocalRef(pc.keyvals);
    FinishFrame(fr, schemaOld);
    VELK_GTRACE(JniCommon, Debug, "-- Exit JNI AppendRPC -- table %s, fid = %llu.%llu.%llu",
                fr.name.c_str(), U(tfid.cid()), U(tfid.cinum()), U(tfid.uniq()));
    return rc;
  });
}

}  // extern "C"
