// The put request and the put flush of a buffer (DbClntPutBuffer::FlushPut in
// put_flush.cc).
//
// The put payload: the rows of a PutRequest follow the message as its data, in
// ascending key order (rows of equal keys in arrival order), back to back:
// each is its key, then one cell stream per column family. The row's
// CompressedRow (same position) gives compressedKeyLength, payloadLength (key
// plus streams), crc (XOR-32 over those bytes) and one {family id, length} per
// stream. The data travel in pages of the buffer (8192 bytes unless the page
// count would pass 1048575); a row may cross pages.
//
// The flush sends the buffer in one or more put requests: the server answers
// one status per row (0 stored, 11 retry, 34 outside the tablet, others fatal).
// Rows answered 11 are sent again (after 0.1 s, growing by 0.1 s up to 1 s
// while every row of a request is answered 11); rows answered 34 go to the
// tablet looked up again for their key; stored rows are not sent again. A
// reply status 116 re-routes the request to a fresh lookup of its tablet, and
// fails the flush when the tablet did not change. There is no limit on tries.
#ifndef VELK_TABLE_PUT_FLUSH_H_
#define VELK_TABLE_PUT_FLUSH_H_

#include <google/protobuf/arena.h>
#include <sys/uio.h>

#include <cstddef>
#include <vector>

#include "proto/dbserver.pb.h"
#include "table/tablet_entry.h"

namespace velk::fs {

class VelClient;
class Inode;

// One put request over a slice of a buffer: rows [startRow, endRow) of the
// sorted rows, bytes [startOffset, endOffset) of its pages.
struct BatchedPutOp {
  // The messages live on arena (the flush's), which outlives the op.
  explicit BatchedPutOp(google::protobuf::Arena* arena)
      : putReq(google::protobuf::Arena::CreateMessage<PutRequest>(arena)),
        putResp(google::protobuf::Arena::CreateMessage<PutResponse>(arena)) {}
  int startRow = 0;
  int endRow = 0;
  size_t startOffset = 0;
  size_t endOffset = 0;
  TabletEntry tablet;
  std::vector<iovec> iovs;
  PutRequest* putReq;
  PutResponse* putResp;
};

// Sends req with the payload of iov[0..niov) to the tablet's server. The
// payload is sealed (AES-256-GCM, a fresh key in putKey, encryptedLength set)
// when the client's data security is on and the table is wire-secure. 0, the
// reply's status, a transport error, kNoServer (-2), or EIO when the payload
// could not be sealed.
int DBPutRPC(VelClient* clnt, Inode* table, const FidMsg& tablet, PutRequest* req,
             PutResponse* resp, int niov, const iovec* iov);

}  // namespace velk::fs

#endif  // VELK_TABLE_PUT_FLUSH_H_
