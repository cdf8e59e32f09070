/*
 * Wraps Crypto++ for Base64 and SHA-256. Both Base64 directions work out the exact result size and
 * check the room before the library writes. In both, library exceptions become a false result, and
 * *outLen stays 0 on failure.
 */
#include "security/codec.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/sha.h>

namespace velk::fs {
namespace {

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

// Rounds up to whole groups of three: 4 bytes give 4 * (6 / 3) = 8.
size_t Base64EncodedLength(size_t n) { return 4 * ((n + 2) / 3); }

bool Base64Encode(const uint8_t* data, size_t len, char* out, size_t outCap, size_t* outLen) {
  const size_t need = Base64EncodedLength(len);
  if (outLen != nullptr) *outLen = 0;
  if (outCap < need) return false;
  if (len == 0) return true;
  try {
    CryptoPP::Base64Encoder enc(new CryptoPP::ArraySink(reinterpret_cast<uint8_t*>(out), outCap),
                                false /* no line breaks */);
    enc.Put(data, len);
    enc.MessageEnd();
  } catch (...) {
    return false;
  }
  if (outLen != nullptr) *outLen = need;
  return true;
}

bool Base64Decode(const char* text, size_t len, uint8_t* out, size_t outCap, size_t* outLen) {
  if (outLen != nullptr) *outLen = 0;
  if (len % 4 != 0) return false;
  size_t pad = 0;
  if (len > 0 && text[len - 1] == '=') pad++;
  if (len > 1 && text[len - 2] == '=') pad++;
  // Only trailing padding is exempt: "AB=C" counts one pad, yet its '=' still lies in the checked
  // range and fails.
  for (size_t i = 0; i < len - pad; i++) {
    if (!IsBase64Char(text[i])) return false;
  }
  // Eight characters with one '=' give 8 / 4 * 3 - 1 = 5 bytes.
  const size_t need = len / 4 * 3 - pad;
  if (need > outCap) return false;
  if (len == 0) return true;
  try {
    // The decoder skips characters outside the alphabet; the text was checked above.
    CryptoPP::ArraySink* sink = new CryptoPP::ArraySink(out, outCap);
    // dec owns sink and deletes it, so sink is usable only while dec lives.
    CryptoPP::Base64Decoder dec(sink);
    dec.Put(reinterpret_cast<const uint8_t*>(text), len);
    dec.MessageEnd();
    if (sink->TotalPutLength() != need) return false;
  } catch (...) {
    return false;
  }
  if (outLen != nullptr) *outLen = need;
  return true;
}

void Sha256(const uint8_t* data, size_t len, uint8_t digest[kSha256Size]) {
  CryptoPP::SHA256 h;
  h.CalculateDigest(digest, data, len);
}

}  // namespace velk::fs
