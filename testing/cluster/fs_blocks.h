// Block coding of the test file server, with the reference libraries only
// (liblzf, liblz4, zlib, OpenSSL), so that data a test round-trips through the
// cluster check the library's own coders against independent ones.
#ifndef VELK_TESTING_CLUSTER_FS_BLOCKS_H_
#define VELK_TESTING_CLUSTER_FS_BLOCKS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace velk::testcluster {

constexpr uint32_t kBlock = 8192;

// XOR checksum of the bytes, byte k in lane (lane + k) % 4, lane 0 the least
// significant byte.
uint32_t XorChecksum(const std::string& data, unsigned lane);
uint32_t XorChecksum(const char* data, size_t n, unsigned lane);

// Compresses one block with type 1 (or 0) lzf, 2 lz4 or 3 zlib. False when the
// type is unknown or the result would not save one eighth.
bool CompressBlock(uint32_t type, const std::string& in, std::string* out);
// Expands one compressed block to exactly kBlock bytes; false otherwise.
bool ExpandBlock(uint32_t type, const std::string& in, std::string* out);

// AES-256-GCM envelope: IV (16) | ciphertext | tag (16), no additional data.
bool SealEnvelope(const std::string& key, const std::string& plain, std::string* out);
bool OpenEnvelope(const std::string& key, const std::string& sealed, std::string* out);
std::string RandomKey();

}  // namespace velk::testcluster

#endif  // VELK_TESTING_CLUSTER_FS_BLOCKS_H_
