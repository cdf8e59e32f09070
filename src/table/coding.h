// Little-endian integer coding: varint32 (7 bits a byte, low group first) and
// fixed-width 16/32-bit values, into raw memory, strings and FixedIOVWriters.
#ifndef VELK_TABLE_CODING_H_
#define VELK_TABLE_CODING_H_

#include <cstdint>
#include <string>

namespace velk::fs {

class FixedIOVWriter;

constexpr int kMaxVarint32Bytes = 5;

// Writes v as 1 to 5 bytes; returns the position after the last byte.
char* EncodeVarint32(char* dst, uint32_t v);
void PutVarint32(FixedIOVWriter* w, uint32_t v);
// Decodes a varint of at most 5 bytes at p (the caller guarantees that it lies
// in its buffer); returns the position after it, or null when the fifth byte
// still has bit 7 set.
const char* GetVarint32Ptr(const char* p, uint32_t* v);
// The same with an end: null also when the varint runs past `limit`.
const char* GetVarint32Ptr(const char* p, const char* limit, uint32_t* v);

void EncodeFixed16(char* dst, uint16_t v);
void PutFixed16(FixedIOVWriter* w, uint16_t v);
void EncodeFixed32(char* dst, uint32_t v);
void PutFixed32(FixedIOVWriter* w, uint32_t v);
void PutFixed32(std::string* dst, uint32_t v);
uint32_t DecodeFixed32(const char* p);

}  // namespace velk::fs

#endif  // VELK_TABLE_CODING_H_
