// Get natives of com.velk.fs.jni.VelkTableTools: GetRPC reads rows of an open
// table by key, grouping consecutive keys of one tablet into requests of at most
// 100 rows, following tablet moves and rows that did not fit in a reply; the
// rows' bytes stay in one arena per call, over which each result's bbuf is a
// direct buffer. FreeArena gives that arena back. Everything runs on the
// calling Java thread.
#include <google/protobuf/arena.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "client/backoff.h"
#include "client/client_init.h"
#include "client/inode.h"
#include "client/vel_client.h"
#include "com_velk_fs_jni_VelkTableTools.h"
#include "common/arena.h"
#include "common/clock.h"
#include "common/common_records.h"
#include "jni/jni_common.h"
#include "jni/jni_util.h"
#include "jni/table_objects.h"
#include "proto/dbfilters.pb.h"
#include "proto/dbserver.pb.h"
#include "table/db_rpc.h"
#include "table/put_path.h"
#include "table/row_col_decoder.h"
#include "table/table_state.h"
#include "table/tablet_entry.h"

using namespace velk::fs;
using namespace velk::fs::jni;

namespace {

constexpr uint16_t kFile = FileId::JniGets;

// Rows one request may carry.
constexpr int kMaxRowsPerOp = 100;

// Row statuses of a get reply.
constexpr int kRowFound = 0;
// The result object of such a row is left untouched, and the call still succeeds.
constexpr int kRowNotFound = ENOENT;  // 2
constexpr int kRowInvalid = EINVAL;   // 22
// The row is asked for again in a later request to the same tablet.
constexpr int kRowNoRoom = EFBIG;     // 27
// The row is asked for again after its tablet has been looked up afresh.
constexpr int kRowOutside = ERANGE;   // 34

// One get request of a call: its rows are the get objects at `rows` (indices
// into the get array, in request order).
struct BatchedGetOp {
  // The request and reply live in the call's message arena, so that their
  // rows are not freed one by one.
  explicit BatchedGetOp(google::protobuf::Arena* a)
      : getReq(*google::protobuf::Arena::CreateMessage<GetRequest>(a)),
        getResp(*google::protobuf::Arena::CreateMessage<GetResponse>(a)) {}

  // Entry k belongs to getReq.keys(k) and to row k of the reply. With rows {7, 8, 12}, reply row 2
  // fills the result of get object 12.
  std::vector<int> rows;
  GetRequest& getReq;
  GetResponse& getResp;
  TabletEntry tablet;
  // Where the reply's row bytes arrived; FillResult checks row offsets against its length. It is
  // reset before each send.
  iovec iov{nullptr, 0};

  // Appends a row for the get object at index.
  GetRequest_Row* AddRow(int index) {
    // The index and the request row are added together, which keeps both lists the same length and
    // in the same order.
    rows.push_back(index);
    return getReq.add_keys();
  }
};

// The printable form of a key, at most 64 characters.
std::string PrintableKey(const std::string& key) {
  char buf[65];
  DumpPrintableString(key.data(), key.size(), buf, sizeof buf);
  return buf;
}

// One object serves one GetRPC call and is run once. Batch turns the get objects into ops, Send
// works through them, SendOne performs one exchange and FillResult writes one row to Java. The
// arena is made in Batch, handed to the host when Run succeeds and freed by the destructor
// otherwise. The client, inode and get array are borrowed from the caller.
class GetCall {
 public:
  GetCall(JNIEnv* env, VelClient* clnt, Inode* inode, jobjectArray gets, bool shouldFlush)
      : env_(env),
        clnt_(clnt),
        inode_(inode),
        state_(TableStateOf(inode)),
        lookup_(clnt, inode->primaryFid()),
        gets_(gets),
        shouldFlush_(shouldFlush),
        name_(TableTraceName(inode)) {
    decoder_.Init(ParsedRowCallbacks());
  }

  // On failure the arena is freed and the first get object's arenaAddr is set
  // back to 0, so that a later FreeArena of it does nothing.
  ~GetCall() {
    frames_.End();
    // Null after a successful Run, which released the arena, and also when Batch failed before
    // making one. There is nothing to take back in either case.
    if (arena_ == nullptr) return;
    arena_.reset();
    if (first_ == nullptr) return;
    // A pending exception (a failed Java allocation) stays the host's to see.
    jthrowable pending = env_->ExceptionOccurred();
    // JNI does not allow SetLongField while an exception is pending, so the exception is put
    // aside, cleared, and thrown again once the field is written.
    if (pending != nullptr) env_->ExceptionClear();
    env_->SetLongField(first_, GetFields()[kGetArenaAddr], 0);
    if (pending != nullptr) {
      env_->Throw(pending);
      env_->DeleteLocalRef(pending);
    }
    env_->DeleteLocalRef(first_);
  }
  GetCall(const GetCall&) = delete;
  GetCall& operator=(const GetCall&) = delete;

  // Returns 0 or an error: codes from the tablet lookup and the RPC are passed on as they come,
  // while problems found in this class are negative errno values.
  int Run() {
    const jsize numRows = env_->GetArrayLength(gets_);
    VELK_GTRACE(JniCommon, Debug, "-- Enter JNI GetRPC -- table %s, numRows = %lld", name_.c_str(),
                static_cast<long long>(numRows));
    const int64_t startMs = NowMs();
    int err = Batch(numRows);
    // A threshold of 0 or less turns the timing traces off. Both traces in this method measure
    // from the same start, so with a threshold of 500, batching of 200 ms followed by 400 ms of
    // sending produces only the second one.
    if (slowOpsTraceThreshold > 0 && NowMs() - startMs >= slowOpsTraceThreshold) {
      VELK_GTRACE(JniCommon, Err, "Get() batching for table %s took %lld ms", name_.c_str(),
                  static_cast<long long>(NowMs() - startMs));
    }
    // Ops left by a failed Batch are incomplete and are never sent.
    if (err == 0) err = Send();
    frames_.End();
    ops_.clear();
    prow_.Clear(nullptr);
    // The refresh waits until all requests are done and happens once, however many replies asked
    // for it. It also runs after a failed call, and its own result does not change what is
    // returned.
    if (refreshSchema_) (void)UpdateSchema(inode_, clnt_);
    if (slowOpsTraceThreshold > 0 && NowMs() - startMs >= slowOpsTraceThreshold) {
      VELK_GTRACE(JniCommon, Err, "Get() operation for table %s took %lld ms", name_.c_str(),
                  static_cast<long long>(NowMs() - startMs));
    }
    VELK_GTRACE(JniCommon, Debug, "-- Exit JNI GetRPC -- table %s, error = %lld", name_.c_str(),
                static_cast<long long>(err));
    // Releasing the pointer is what keeps the destructor from freeing memory that the results'
    // buffers now cover.
    if (err == 0) {
      // The host owns the arena from here (through arenaAddr).
      (void)arena_.release();
      if (first_ != nullptr) env_->DeleteLocalRef(first_);
      first_ = nullptr;
    }
    return err;
  }

 private:
  // Only the last op is considered for a new key, so the order of the gets decides how many
  // requests are made. With tablets [a, m) and [m, z), the keys a, b, n, c make three ops: {a, b},
  // {n} and {c}. Sorted keys give the fewest.
  int Batch(jsize numRows) {
    for (jsize i = 0; i < numRows; i++) {
      // The reference is dropped at the end of each turn, so a long array does not fill the local
      // reference table.
      LocalRef get(env_, env_->GetObjectArrayElement(gets_, i));
      if (get.get() == nullptr) {
        VELK_GTRACE(
            JniCommon, Err,
            "Mismatch in number of rows in a get request received for table %s fid %llu.%llu.%llu",
            name_.c_str(), VELK_FID_ARGS(inode_->primaryFid()));
        return -EINVAL;
      }
      // This must succeed before GetFields() is read, here as well as later in FillResult and the
      // destructor.
      if (!GetGetFields(env_, get.get())) return -EINVAL;
      const FieldGroup& f = GetFields();
      if (i == 0) {
        arena_ = std::make_unique<Arena>();
        VELK_GTRACE(JniCommon, Debug, "Allocated Arena addr: %p", static_cast<void*>(arena_.get()));
        // A reference of its own is needed because `get` goes away at the end of this turn, while
        // the destructor may still have to reset arenaAddr.
        first_ = env_->NewLocalRef(get.get());
        env_->SetLongField(get.get(), f[kGetArenaAddr],
                           static_cast<jlong>(reinterpret_cast<intptr_t>(arena_.get())));
      }
      LocalRef key(env_, env_->GetObjectField(get.get(), f[kGetKey]));
      if (key.get() == nullptr) {
        VELK_GTRACE(JniCommon, Err, "Invalid get request for table %s, row = %lld: no key",
                    name_.c_str(), static_cast<long long>(i));
        return -EINVAL;
      }
      LocalRef rcObj(env_, env_->GetObjectField(get.get(), f[kGetRowConstraint]));
      RowConstraint rc;
      if (SetRowConstraint(env_, rcObj.get(), &rc, true) != 0) return -EINVAL;
      FilterMsg filter;
      bool hasFilter = false;
      LocalRef filterObj(env_, env_->GetObjectField(get.get(), f[kGetFilter]));
      if (filterObj.get() != nullptr) {
        Bytes fb(env_, static_cast<jbyteArray>(filterObj.get()));
        // An empty filter array counts the same as none: hasFilter stays false and the row is sent
        // without a filter.
        if (fb && fb.size() > 0) {
          VELK_GTRACE(JniCommon, Debug, "Using filter");
          if (!filter.ParseFromArray(fb.get(), fb.size())) {
            VELK_GTRACE(JniCommon, Err, "Failed to parse filter object");
            return -EINVAL;
          }
          hasFilter = true;
        }
      }
      std::string k;
      {
        auto* kb = static_cast<jbyteArray>(key.get());
        const jsize n = env_->GetArrayLength(kb);
        k.resize(static_cast<size_t>(n));
        if (n > 0) env_->GetByteArrayRegion(kb, 0, n, reinterpret_cast<jbyte*>(k.data()));
      }
      // This comes before the key is moved into the request, and for each key separately.
      if (shouldFlush_) Flush(k);

      BatchedGetOp* op = ops_.empty() ? nullptr : &ops_.back();
      // A new op starts when there is none yet, when the last one is full, or when the key is
      // outside its tablet. For 250 consecutive keys of one tablet this gives ops of 100, 100 and
      // 50 rows. The null test has to come first, since the other two read op.
      if (op == nullptr || op->getReq.keys_size() >= kMaxRowsPerOp ||
          !InRange(op->tablet.startKey(), op->tablet.endKey(), StringRef(k))) {
        ops_.emplace_back(&messages_);
        op = &ops_.back();
        const int err = Lookup(k, &op->tablet);
        if (err != 0) return err;
      }
      GetRequest_Row* row = op->AddRow(static_cast<int>(i));
      // The key is moved, so this must stay after the flush, the range test and the lookup, which
      // all read k.
      row->set_key(std::move(k));
      *row->mutable_constraint() = rc;
      if (hasFilter) *row->mutable_filter() = filter;
    }
    return 0;
  }

  void Flush(const std::string& key) {
    TablePuts* puts = state_->puts();
    // Without a put path there is nothing buffered to flush.
    if (puts == nullptr) return;
    const int err = puts->FlushRange(clnt_, StringRef(key));
    // A failed flush is only traced; the get goes ahead and its result does not show the failure.
    if (err != 0) {
      VELK_GTRACE(JniCommon, Err,
                  "Failed to flush buffered puts for table %s, in range/key=%s, error = %lld",
                  name_.c_str(), PrintableKey(key).c_str(), static_cast<long long>(err));
    }
  }

  int Lookup(const std::string& key, TabletEntry* te) {
    return state_->tablets().GetTabletEntry(&lookup_, StringRef(key), te, false);
  }

  int Send() {
    // SendOne may append ops for rows that must be asked for again, so the loop runs until the
    // list is empty and not for a count taken at the start. The front op is removed only after
    // SendOne has returned, because its rows and tablet are in use until then.
    while (!ops_.empty()) {
      BatchedGetOp& op = ops_.front();
      const int err = SendOne(&op);
      if (err != 0) return err;
      ops_.pop_front();
    }
    return 0;
  }

  // Sends one op until it is answered by the right tablet, then deals with the reply row by row:
  // found rows are written to Java, and rows that did not fit or lie elsewhere go into new ops at
  // the tail.
  int SendOne(BatchedGetOp* op) {
    int err = 0;
    for (;;) {
      op->getReq.set_schemaversion(SchemaVersion(inode_));
      // The reply object is reused on a retry, so rows of an earlier attempt must be removed
      // first.
      op->getResp.Clear();
      op->iov = {nullptr, 0};
      // A copy, because the lookup after ESTALE overwrites op->tablet and the old fid is still
      // needed for comparison.
      const FidMsg sent = op->tablet.fid();
      err = DBGetRPC(clnt_, inode_, sent, &op->getReq, &op->getResp, &op->iov, arena_.get());
      if (op->getResp.schemaversionold()) refreshSchema_ = true;
      if (err != ESTALE) break;
      // An op is sent only once it has a row, so key 0 exists. Only this key is looked up again;
      // rows that the new tablet's reply marks kRowOutside are regrouped below.
      const std::string key = op->getReq.keys(0).key();
      state_->tablets().InvalidateTabletEntry(&op->tablet);
      const int lerr = Lookup(key, &op->tablet);
      if (lerr != 0) return lerr;
      // The refreshed map names the same tablet, so another attempt would go to the same place.
      // Leaving the loop returns ESTALE instead of repeating without end.
      if (SameFid(op->tablet.fid(), sent)) break;
      VELK_GTRACE(JniCommon, Debug,
                  "Got ESTALE during Get for table %s, trying again after refreshing tablet-map",
                  name_.c_str());
    }
    if (err == EOPNOTSUPP) {
      VELK_GTRACE(JniCommon, Err,
                  "Cannot perform get operation since the bulkload attribute is set on the table");
    }
    if (err != 0) {
      VELK_GTRACE(JniCommon, Err, "Error in DBGetRPC for table %s, error: %s(%lld)", name_.c_str(),
                  STRERROR(err), static_cast<long long>(err));
      return err;
    }
    const int asked = op->getReq.keys_size();
    const int got = op->getResp.rows_size();
    // Reply rows carry no index that is read here and are matched to requests by position, so a
    // different count makes the pairing impossible.
    if (got != asked) {
      VELK_GTRACE(
          JniCommon, Err,
          "Invalid response size from server for table %s. Requested %lld rows, but received "
          "%lld responses fid %llu.%llu.%llu",
          name_.c_str(), static_cast<long long>(asked), static_cast<long long>(got),
          VELK_FID_ARGS(op->tablet.fid()));
      return -EINVAL;
    }
    // Asking again for exactly the same rows would not make progress. Statuses 27, 27, 27
    // therefore end the call with -EFBIG, while 0, 27, 27 fills the first row and sends a smaller
    // request for the other two. An empty reply does not count as too big.
    bool allTooBig = got > 0;
    for (const auto& r : op->getResp.rows()) allTooBig = allTooBig && r.row_status() == kRowNoRoom;
    if (allTooBig) {
      VELK_GTRACE(JniCommon, Err,
                  "Row too big to fit in single request for table %s. Requested rows %lld",
                  name_.c_str(), static_cast<long long>(asked));
      return -EFBIG;
    }
    VELK_GTRACE(JniCommon, Debug, "Got rows  = %lld", static_cast<long long>(got));
    const int64_t startMs = NowMs();
    BatchedGetOp* split = nullptr;  // the op of the current run of rows to send again
    for (int k = 0; k < got; k++) {
      const GetResponse_Row& r = op->getResp.rows(k);
      const int index = op->rows[static_cast<size_t>(k)];
      const int st = r.row_status();
      if (st == kRowFound) {
        const int rc = FillResult(*op, r, index);
        if (rc != 0) return rc;
        // A row that needs no resend ends the run. Statuses 0, 27, 27, 0, 27 give two new ops, one
        // with rows 1 and 2 and one with row 4.
        split = nullptr;
      } else if (st == kRowNotFound || st == kRowInvalid) {
        if (st == kRowInvalid) {
          VELK_GTRACE(JniCommon, Err, "Invalid Get Request for table %s, Row = %lld. Ignoring",
                      name_.c_str(), static_cast<long long>(index));
        }
        split = nullptr;
      } else if (st == kRowNoRoom || st == kRowOutside) {
        VELK_GTRACE(JniCommon, Debug, "Got ERANGE/EFBIG for table %s, row = %lld, status = %lld",
                    name_.c_str(), static_cast<long long>(index), static_cast<long long>(st));
        // The request row is copied whole below, so the key, constraint and filter are the same
        // when it is sent again.
        const GetRequest_Row& asked = op->getReq.keys(k);
        const StringRef key(asked.key());
        if (split == nullptr || !InRange(split->tablet.startKey(), split->tablet.endKey(), key)) {
          // A new op at the tail; the list's elements do not move.
          ops_.emplace_back(&messages_);
          split = &ops_.back();
          if (st == kRowOutside) {
            // The entry is dropped before the lookup, which could otherwise be answered from the
            // cached range that has just proved wrong.
            state_->tablets().InvalidateTabletEntry(&op->tablet);
            const int lerr = Lookup(asked.key(), &split->tablet);
            if (lerr != 0) return lerr;
          } else {
            // The tablet was right and only the reply was full. The new op needs its own copy
            // because the current op is removed before the new one is sent.
            split->tablet.Copy(&op->tablet);
          }
        }
        *split->AddRow(index) = asked;
      } else {
        VELK_GTRACE(JniCommon, Err,
                    "Bad status sent by dbserver for table %s, row = %lld, status = %lld for fid "
                    "%llu.%llu.%llu",
                    name_.c_str(), static_cast<long long>(index), static_cast<long long>(st),
                    VELK_FID_ARGS(op->tablet.fid()));
        return -st;
      }
    }
    if (slowOpsTraceThreshold > 0 && NowMs() - startMs >= slowOpsTraceThreshold) {
      VELK_GTRACE(JniCommon, Err, "Get() decoding for table %s, numRows %lld, took %lld ms",
                  name_.c_str(), static_cast<long long>(got),
                  static_cast<long long>(NowMs() - startMs));
    }
    return 0;
  }

  // Decodes one found row and fills the result of the get object at index.
  int FillResult(const BatchedGetOp& op, const GetResponse_Row& r, int index) {
    // The row's values must lie inside the data that arrived.
    uint64_t total = 0;
    for (const auto& v : r.values()) total += v.length();
    // The sum is made in 64 bits. With 1000 bytes received and an offset of 900, values of 60 and
    // 40 bytes just fit; 61 and 40 are refused.
    if (uint64_t{r.offset()} + total > op.iov.iov_len) {
      VELK_GTRACE(JniCommon, Err, "Decoder failed for table %s, row = %lld", name_.c_str(),
                  static_cast<long long>(index));
      return -EINVAL;
    }
    // A found row without bytes still needs a real address for its direct buffer. It is static
    // because the buffer outlives this call.
    static char empty = 0;
    char* base = total == 0 ? &empty : static_cast<char*>(op.iov.iov_base) + r.offset();
    // The parsed row and the two vectors are reused from row to row, so what the previous row left
    // must go first.
    prow_.Clear(base);
    ids_.clear();
    cols_.clear();
    uint64_t off = 0;
    for (const auto& v : r.values()) {
      // Each value is one family, and decoding it appends its columns to coff. The growth is the
      // family's column count: sizes 0, 3, 5 give 3 and 2.
      const size_t before = prow_.coff.size();
      if (decoder_.Decode(base + off, v.length(), &prow_) != 0 || prow_.malformed) {
        VELK_GTRACE(JniCommon, Err, "Decoder failed for table %s, row = %lld", name_.c_str(),
                    static_cast<long long>(index));
        return -EINVAL;
      }
      ids_.push_back(v.id());
      cols_.push_back(static_cast<jint>(prow_.coff.size() - before));
      off += v.length();
    }
    // The row's local references (get object, result, bbuf, eight arrays) go
    // with the frame of its chunk of rows.
    if (!frames_.Begin()) return -ENOMEM;
    // Batch has dropped its references, so the object is fetched again by its index.
    jobject get = env_->GetObjectArrayElement(gets_, index);
    if (get == nullptr) return -EINVAL;  // changed by the host meanwhile
    jobject result = env_->GetObjectField(get, GetFields()[kGetResult]);
    if (result == nullptr) {
      VELK_GTRACE(JniCommon, Err, "Invalid get request for table %s, row = %lld: no result object",
                  name_.c_str(), static_cast<long long>(index));
      return -EINVAL;
    }
    if (!GetResultFields(env_, result)) return -EINVAL;
    const FieldGroup& rf = ResultFields();
    // Java array lengths are signed 32-bit, which sets the upper limit.
    if (!prow_.WellFormed() || prow_.ts.size() > INT32_MAX) return -EINVAL;
    if (!WriteResultArrays(env_, result, &prow_)) return -ENOMEM;
    jobject buf = env_->NewDirectByteBuffer(base, static_cast<jlong>(total));
    if (buf == nullptr) return -ENOMEM;
    const auto families = static_cast<jsize>(ids_.size());
    env_->SetObjectField(result, rf[kResBbuf], buf);
    env_->SetIntField(result, rf[kResBufSize], static_cast<jint>(total));
    if (!StoreNewInts(env_, result, rf[kResCfIds], ids_.data(), families) ||
        !StoreNewInts(env_, result, rf[kResCellsPerFamily], cols_.data(), families)) {
      return -ENOMEM;
    }
    return 0;
  }

  // One each for the get object, the result and bbuf, plus eight arrays: 3 + 8 = 11. It must grow
  // if FillResult creates more references per row.
  static constexpr jint kRefsPerRow = 11;

  JNIEnv* env_;
  VelClient* clnt_;
  Inode* inode_;
  TableState* state_;
  ClientTabletLookup lookup_;
  jobjectArray gets_;
  bool shouldFlush_;
  std::string name_;
  // Declared before ops_ and so destroyed after it; the ops hold references into this arena.
  google::protobuf::Arena messages_;  // the ops' requests and replies
  std::list<BatchedGetOp> ops_;
  std::unique_ptr<Arena> arena_;
  jobject first_ = nullptr;  // the first get object, which holds arenaAddr
  // Set when a reply reports an old schema version; Run acts on it at the end.
  bool refreshSchema_ = false;
  RowColDecoder decoder_;
  ParsedRow prow_;
  std::vector<jint> ids_, cols_;  // family ids and columns per family of the current row
  RowFrames frames_{env_, kRefsPerRow};
};

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkTableTools_GetRPC(JNIEnv* env, jclass,
                                                                  jlong clntPtr, jlong filePtr,
                                                                  jobjectArray getArray,
                                                                  jboolean shouldFlush) {
  return Guarded<jint>(-EINVAL, [&]() -> jint {
    Inode* inode = UsableTable(filePtr);
    VelClient* clnt = reinterpret_cast<VelClient*>(static_cast<intptr_t>(clntPtr));
    if (inode == nullptr) {
      if (filePtr != 0) {
        VELK_GTRACE(JniCommon, Debug, "JNI GetRPC, Invalid Inode %llu.%llu.%llu",
                    VELK_FID_ARGS(reinterpret_cast<Inode*>(filePtr)->primaryFid()));
      }
      return -EINVAL;
    }
    // This test comes before the argument checks, so a nonzero value ends even a call with an
    // empty array in EIO.
    if (TableStateOf(inode)->tablets().check_and_clear_periodic_flush() != 0) return EIO;
    if (clnt == nullptr || getArray == nullptr) return -EINVAL;
    // No arena is made for an empty array, so the host has nothing to free.
    if (env->GetArrayLength(getArray) == 0) return 0;
    GetCall call(env, clnt, inode, getArray, shouldFlush);
    return call.Run();
  });
}

JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkTableTools_FreeArena(JNIEnv*, jclass, jlong,
                                                                     jlong filePtr,
                                                                     jlong arenaPtr) {
  return Guarded<jint>(-EINVAL, [&]() -> jint {
    Inode* inode = UsableTable(filePtr);
    const std::string name = inode != nullptr ? TableTraceName(inode) : std::string();
    VELK_GTRACE(JniCommon, Debug, "-- Enter JNI FreeArena -- table %s", name.c_str());
    if (inode == nullptr) return -EINVAL;
    Arena* arena = reinterpret_cast<Arena*>(static_cast<intptr_t>(arenaPtr));
    VELK_GTRACE(JniCommon, Debug, "-- Exit JNI FreeArena -- table %s, addr: %p", name.c_str(),
                static_cast<void*>(arena));
    // The address must be the one GetRPC stored in arenaAddr, given back once and after the last
    // use of the results' buffers. Deleting 0 does nothing, which is why a failed GetRPC resets
    // the field to 0.
    delete arena;
    return 0;
  });
}

}  // extern "C"
