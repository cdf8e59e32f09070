/*
 * Integers are turned into little-endian bytes and back by shifting, so the result does not depend
 * on the host's byte order. The Put forms encode into a small stack buffer with the matching
 * Encode function, then append the finished bytes in one copy.
 */
#include "table/coding.h"

#include "table/fixed_iov_writer.h"

namespace velk::fs {

char* EncodeVarint32(char* dst, uint32_t v) {
  uint8_t* p = reinterpret_cast<uint8_t*>(dst);
  // 300 (0x12c) leaves as 0xac, its low seven bits with bit 7 set, then 0x02 without it.
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return reinterpret_cast<char*>(p);
}

void PutVarint32(FixedIOVWriter* w, uint32_t v) {
  char buf[kMaxVarint32Bytes];
  char* end = EncodeVarint32(buf, v);
  w->CopyIn(buf, static_cast<size_t>(end - buf));
}

const char* GetVarint32Ptr(const char* p, uint32_t* v) {
  uint32_t result = 0;
  // Shifts run 0, 7, 14, 21, 28, so at most five bytes are read; of the fifth, only the low four
  // bits fit the result.
  for (int shift = 0; shift <= 28; shift += 7) {
    uint32_t byte = static_cast<uint8_t>(*p++);
    result |= (byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      *v = result;
      return p;
    }
  }
  return nullptr;
}

const char* GetVarint32Ptr(const char* p, const char* limit, uint32_t* v) {
  uint32_t result = 0;
  // The limit is tested before each read, so p == limit gives null with *v untouched.
  for (int shift = 0; shift <= 28 && p < limit; shift += 7) {
    uint32_t byte = static_cast<uint8_t>(*p++);
    result |= (byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      *v = result;
      return p;
    }
  }
  return nullptr;
}

void EncodeFixed16(char* dst, uint16_t v) {
  dst[0] = static_cast<char>(v);
  dst[1] = static_cast<char>(v >> 8);
}

void PutFixed16(FixedIOVWriter* w, uint16_t v) {
  char buf[2];
  EncodeFixed16(buf, v);
  w->CopyIn(buf, sizeof buf);
}

void EncodeFixed32(char* dst, uint32_t v) {
  for (int i = 0; i < 4; i++) dst[i] = static_cast<char>(v >> (8 * i));
}

void PutFixed32(FixedIOVWriter* w, uint32_t v) {
  char buf[4];
  EncodeFixed32(buf, v);
  w->CopyIn(buf, sizeof buf);
}

void PutFixed32(std::string* dst, uint32_t v) {
  char buf[4];
  EncodeFixed32(buf, v);
  dst->append(buf, sizeof buf);
}

uint32_t DecodeFixed32(const char* p) {
  const uint8_t* u = reinterpret_cast<const uint8_t*>(p);
  return static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 |
         static_cast<uint32_t>(u[2]) << 16 | static_cast<uint32_t>(u[3]) << 24;
}

}  // namespace velk::fs
