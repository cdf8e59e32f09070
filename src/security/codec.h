// Base64 (standard alphabet, '=' padding, no line breaks) and SHA-256, through
// Crypto++.
#ifndef VELK_SECURITY_CODEC_H_
#define VELK_SECURITY_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace velk::fs {

constexpr size_t kSha256Size = 32;

// Length of the Base64 text of n bytes: 4 * ceil(n / 3).
size_t Base64EncodedLength(size_t n);

// Writes the Base64 text of data into out (no terminating zero); false when
// outCap is below Base64EncodedLength(len).
bool Base64Encode(const uint8_t* data, size_t len, char* out, size_t outCap, size_t* outLen);

// Decodes strict Base64: a length that is a multiple of 4, only the standard
// alphabet, '=' only as the last one or two characters. Writes at most outCap
// bytes; false for text that is not such Base64 or does not fit.
bool Base64Decode(const char* text, size_t len, uint8_t* out, size_t outCap, size_t* outLen);

// The SHA-256 digest of data.
void Sha256(const uint8_t* data, size_t len, uint8_t digest[kSha256Size]);

}  // namespace velk::fs

#endif  // VELK_SECURITY_CODEC_H_
