// RowColDecoder: reads a whole cell stream and reports its tokens through a
// table of callbacks, each given the caller's argument first. Decode returns 0
// after the end of a well-formed stream and -1 at the first malformed token
// (callbacks made before it stay made). Versions come out as stored.
#ifndef VELK_TABLE_ROW_COL_DECODER_H_
#define VELK_TABLE_ROW_COL_DECODER_H_

#include <cstddef>
#include <cstdint>

namespace velk::fs {

class RowColDecoder {
 public:
  struct TokenCallbacks {
    void (*StartColumn)(void* arg, const char* name, size_t nameLen);
    void (*StartValue)(void* arg, int64_t version, bool isLast);
    void (*GetDelete)(void* arg);
    void (*GetExtFile)(void* arg, uint32_t cid, uint32_t cinum, uint32_t uniq);
    void (*GetBinary)(void* arg, const char* data, size_t len);
    void (*GetDeleteExact)(void* arg, int64_t version);
  };

  void Init(TokenCallbacks* cbs) { cbs_ = cbs; }
  int Decode(const char* buf, size_t bufLen, void* cbarg);

 private:
  TokenCallbacks* cbs_ = nullptr;
};

}  // namespace velk::fs

#endif  // VELK_TABLE_ROW_COL_DECODER_H_
