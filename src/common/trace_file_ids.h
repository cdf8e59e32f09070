// Source file ids of trace entries: FileIdInfo maps an id to the source path of
// a compile unit. Each source file that traces passes its own id. The table has
// 681 rows; the last (FileId::Total) reads "Total". Ids are grouped by subsystem:
// common 1-49, rpc 50-149, security 150-199, client 200-349, hdfs 350-399,
// table 400-549, jni 550-649; add a row here for a new file that traces.
#pragma once

#include <cstdint>

namespace velk::fs {

namespace FileId {
// Gives each tracing source file a small fixed number, so that a trace entry can carry its origin
// in 16 bits instead of a path. A source file sets its kFile constant to one of these ids,
// VELK_GTRACE passes it to Gtrace, and Gtrace stores it in the entry's fileId. The id is turned
// back into a path through FileIdInfo, whose rows come from the id and path pairs of
// VELK_TRACE_FILE_IDS. An id and its pair therefore have to be kept in step. A saved buffer holds
// just the number, so renumbering an id changes what older buffers appear to say.
enum : uint16_t {
  // Zero is kept out of the subsystem ranges and has no pair in the list below, so an entry with
  // file id 0 is not attributed to a real source file.
  Unknown = 0,
  CommonTrace = 1,
  CommonCompressor = 2,
  CommonLzf = 3,
  // Give a new id an explicit value that is not yet used. Without one it takes the previous value
  // plus one: a name added after ClientVolumeLookup = 203 would become 204, which is
  // ClientKnownClusters. The compiler accepts two names with one value, and both files would then
  // share one table row.
  CommonCompressWorkers = 4,
  CommonTraceProgram = 5,
  ClientBackoff = 200,
  ClientCidCache = 201,
  ClientCldbClient = 202,
  ClientVolumeLookup = 203,
  ClientKnownClusters = 204,
  ClientIdentity = 230,
  ClientInit = 231,
  ClientRetry = 232,
  ClientAttributes = 233,
  ClientPathResolve = 234,
  ClientPagePool = 235,
  ClientVelClient = 236,
  ClientReadWrite = 237,
  ClientNamespace = 238,
  ClientVolumeOps = 244,
  ClientKvOps = 245,
  // The position in this list has no meaning, since the value alone selects the row. This is why
  // 480 can stand between 245 and 260; look through the whole list before taking a number as free.
  TableBulkLoader = 480,
  TableBulkLoadSpill = 481,
  TableBulkLoadTable = 482,
  ClientChunkOps = 260,
  ClientWriteOps = 261,
  ClientFidMap = 262,
  TablePutBuffer = 450,
  TablePutPath = 451,
  TablePutFlush = 452,
  ClientReadPath = 280,
  ClientReadReply = 281,
  ClientWriteBuffer = 282,
  // Module has a JniCommon too, with value 39. Both enums are unscoped and convert silently to
  // integers, so keep the argument order of Gtrace: 550 passed as its 8-bit module would be cut to
  // 550 - 512 = 38, which is Module::Inode.
  JniCommon = 550,
  JniStart = 551,
  JniSecurity = 552,
  JniRpc = 554,
  JniFileStatus = 560,
  JniNamespace = 561,
  JniTableObjects = 590,
  JniRowEncoding = 591,
  JniPutNatives = 592,
  JniTableAdmin = 615,
  JniCheckAndPut = 616,
  JniGets = 605,
  JniScans = 606,
  JniSchema = 630,
  JniBulk = 631,
  JniVolume = 580,
  JniKv = 581,
  JniFileData = 570,
  JniPage = 571,
  JniFid = 572,
  HdfsApi = 350,
  HdfsFiles = 351,
  HdfsNames = 352,
  HdfsBlocks = 353,
  TableSpill = 400,
  TableSpillWriter = 401,
  TableTabletCache = 402,
  TableDbRpc = 403,
  TableSchemaCache = 420,
  TableOpen = 421,
  TableAdmin = 422,
  TableScanner = 423,
  // The last valid index, unlike Module::Total, which is one past the last module. It has to stay
  // above every assigned id; the highest now is JniBulk, 631.
  Total = 680,
};
}  // namespace FileId

// Rows of the table: id and path. Rows not listed read "unknown".
#define VELK_TRACE_FILE_IDS(X)                                       \
  X(FileId::CommonTrace, "src/common/trace.cc")                      \
  X(FileId::CommonCompressor, "src/common/compressor.cc")            \
  X(FileId::CommonLzf, "src/common/lzf.cc")                          \
  X(FileId::CommonCompressWorkers, "src/common/compress_workers.cc") \
  X(FileId::CommonTraceProgram, "src/common/trace_program.cc")       \
  X(FileId::ClientBackoff, "src/client/backoff.cc")                  \
  X(FileId::ClientCidCache, "src/client/cid_cache.cc")               \
  X(FileId::ClientCldbClient, "src/client/cldb_client.cc")           \
  X(FileId::ClientVolumeLookup, "src/client/volume_lookup.cc")       \
  X(FileId::ClientKnownClusters, "src/client/known_clusters.cc")     \
  X(FileId::ClientIdentity, "src/client/identity.cc")                \
  X(FileId::ClientInit, "src/client/client_init.cc")                 \
  X(FileId::ClientRetry, "src/client/retry.cc")                      \
  X(FileId::ClientAttributes, "src/client/attr_ops.cc")              \
  X(FileId::ClientPathResolve, "src/client/path_resolve.cc")         \
  X(FileId::ClientPagePool, "src/client/page_pool.cc")               \
  X(FileId::ClientVelClient, "src/client/vel_client.cc")             \
  X(FileId::ClientNamespace, "src/client/namespace.cc")              \
  X(FileId::ClientVolumeOps, "src/client/volume_ops.cc")             \
  X(FileId::ClientKvOps, "src/client/kv_ops.cc")                     \
  X(FileId::ClientChunkOps, "src/client/chunk_ops.cc")               \
  X(FileId::ClientWriteOps, "src/client/write_ops.cc")               \
  X(FileId::ClientFidMap, "src/client/fid_map.cc")                   \
  X(FileId::TablePutBuffer, "src/table/put_buffer.cc")               \
  X(FileId::TablePutPath, "src/table/put_path.cc")                   \
  X(FileId::TablePutFlush, "src/table/put_flush.cc")                 \
  X(FileId::TableBulkLoader, "src/table/bulk_loader.cc")             \
  X(FileId::TableBulkLoadSpill, "src/table/bulk_load_spill.cc")      \
  X(FileId::TableBulkLoadTable, "src/table/bulk_load_table.cc")      \
  X(FileId::ClientChunkOps, "src/client/chunk_ops.cc")               \
  X(FileId::ClientWriteOps, "src/client/write_ops.cc")               \
  X(FileId::ClientChunkOps, "src/client/chunk_ops.cc")               \
  X(FileId::ClientWriteOps, "src/client/write_ops.cc")               \
  X(FileId::ClientReadPath, "src/client/read_path.cc")               \
  X(FileId::ClientReadReply, "src/client/read_reply.cc")             \
  X(FileId::JniCommon, "src/jni/jni_common.cc")                      \
  X(FileId::JniStart, "src/jni/velk_client.cc")                      \
  X(FileId::JniSecurity, "src/jni/jni_security.cc")                  \
  X(FileId::JniRpc, "src/jni/rpc_native.cc")                         \
  X(FileId::JniFileStatus, "src/jni/file_status.cc")                 \
  X(FileId::JniNamespace, "src/jni/namespace_natives.cc")            \
  X(FileId::JniTableObjects, "src/jni/table_objects.cc")             \
  X(FileId::JniRowEncoding, "src/jni/row_encoding.cc")               \
  X(FileId::JniPutNatives, "src/jni/put_natives.cc")                 \
  X(FileId::JniVolume, "src/jni/volume_natives.cc")                  \
  X(FileId::JniKv, "src/jni/kv_natives.cc")                          \
  X(FileId::JniFileData, "src/jni/file_data_natives.cc")             \
  X(FileId::JniPage, "src/jni/page_natives.cc")                      \
  X(FileId::JniFid, "src/jni/fid_natives.cc")                        \
  X(FileId::ClientKnownClusters, "src/client/known_clusters.cc")     \
  X(FileId::HdfsApi, "src/hdfs/hdfs_api.cc")                         \
  X(FileId::HdfsFiles, "src/hdfs/hdfs_files.cc")                     \
  X(FileId::HdfsNames, "src/hdfs/hdfs_names.cc")                     \
  X(FileId::HdfsBlocks, "src/hdfs/hdfs_blocks.cc")                   \
  X(FileId::JniRpc, "src/jni/rpc_native.cc")                         \
  X(FileId::ClientNamespace, "src/client/namespace.cc")              \
  X(FileId::JniRpc, "src/jni/rpc_native.cc")                         \
  X(FileId::TableSpill, "src/table/spill/spill.cc")                  \
  X(FileId::TableSpillWriter, "src/table/spill/spill_writer.cc")     \
  X(FileId::TableTabletCache, "src/table/tablet_cache.cc")           \
  X(FileId::TableDbRpc, "src/table/db_rpc.cc")                       \
  X(FileId::ClientWriteBuffer, "src/client/write_buffer.cc")         \
  X(FileId::TableSchemaCache, "src/table/schema_cache.cc")           \
  X(FileId::TableOpen, "src/table/table_open.cc")                    \
  X(FileId::TableAdmin, "src/table/table_admin.cc")                  \
  X(FileId::TableScanner, "src/table/scanner.cc")                    \
  X(FileId::JniTableAdmin, "src/jni/table_admin_natives.cc")         \
  X(FileId::JniCheckAndPut, "src/jni/cap_natives.cc")                \
  X(FileId::TableScanner, "src/table/scanner.cc")                    \
  X(FileId::JniGets, "src/jni/get_natives.cc")                       \
  X(FileId::JniScans, "src/jni/scan_natives.cc")                     \
  X(FileId::JniSchema, "src/jni/schema_natives.cc")                  \
  X(FileId::JniBulk, "src/jni/bulk_natives.cc")

// One more than Total because Total has a row of its own: ids 0 to 680 make 681 rows.
constexpr int kFileIdRows = FileId::Total + 1;
// Indexed directly by id, so the gaps between the groups take up rows as well. A 16-bit id can be
// as large as 65535, so one that comes from a saved buffer must be checked against kFileIdRows
// before it is used as an index.
extern const char* const FileIdInfo[kFileIdRows];

}  // namespace velk::fs
