// Block coding of the test file server, with the reference libraries only
// (liblzf, liblz4, zlib, OpenSSL), so that data a test round-trips through the
// cluster check the library's own coders against independent ones.
#ifndef VELK_TESTING_CLUSTER_FS_BLOCKS_H_
#define VELK_TESTING_CLUSTER_FS_BLOCKS_H_

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velk::testcluster {

constexpr uint32_t kBlock = 8192;

// XOR checksum of the bytes, byte k in lane (lane + k) % 4, lane 0 the least
// significant byte.
uint32_t XorChecksum(const std::string& data, unsigned lane);
uint32_t XorChecksum(const char* data, size_t n, unsigned lane);

// Compresses one block with type 1 (or 0) lzf, 2 lz4 or 3 zlib. False when the
// type is unknown or the result would not save one eighth.
bool CompressBlock(uint32_t type, std::string_view in, std::string* out);
// Expands one compressed block to exactly kBlock bytes; false otherwise.
bool ExpandBlock(uint32_t type, const std::string& in, std::string* out);

// One stored block of kBlock bytes with its checksum (lane 0), computed when it
// is stored. A stored block never changes: a write stores a new one, so a
// reply may send the bytes of the blocks it holds after the model's lock is
// released. The compressed form of each type is kept with the block: the one
// a write sent (once the reference coder has expanded it to these bytes), or
// made on the first read that asks for it. The bytes are the block's own
// string or a slice of a received buffer that nothing writes to any more.
class Block {
 public:
  // The block of these bytes (kBlock of them); crc is their checksum when the
  // caller has it already.
  static std::shared_ptr<const Block> Of(std::string bytes);
  static std::shared_ptr<const Block> Of(std::string bytes, uint32_t crc);
  // The same, with the compressed form of `type` that expands to `bytes` (not
  // kept when it does not save one eighth).
  static std::shared_ptr<const Block> Of(std::string bytes, uint32_t crc, uint32_t type,
                                         std::string packed);
  // The block of the kBlock bytes at data, which shares the ownership of the
  // buffer they lie in (a slice of received data, never written again).
  static std::shared_ptr<const Block> Of(std::shared_ptr<const char> data, uint32_t crc);
  // The block of zeros (a hole).
  static const std::shared_ptr<const Block>& Zeros();

  std::string_view bytes() const { return {data_.get(), size_}; }
  uint32_t crc() const { return crc_; }
  // The form compressed with type 1 (or 0), 2 or 3, or null when it does not
  // shrink by one eighth; the result lives as long as the block. *crc (when
  // given) is its checksum, lane 0.
  const std::string* Compressed(uint32_t type, uint32_t* crc = nullptr) const;
  // True when Compressed(type) costs no coding (the form is made or known
  // not to shrink).
  bool HasCompressed(uint32_t type) const;

 private:
  struct Packed {
    std::string bytes;  // empty: the block does not shrink
    uint32_t crc = 0;
  };
  Block(std::shared_ptr<const char> data, size_t size, uint32_t crc)
      : data_(std::move(data)), size_(size), crc_(crc) {}
  static std::shared_ptr<const char> Own(std::string bytes);
  static uint32_t Slot(uint32_t type) { return type == 0 ? 1 : type; }

  const std::shared_ptr<const char> data_;
  const size_t size_;
  const uint32_t crc_;
  mutable std::mutex mu_;  // held while a form is made
  // Set (release) once packed_[t] is final; never reset.
  mutable std::atomic<bool> made_[4] = {};
  mutable Packed packed_[4];
};
using BlockRef = std::shared_ptr<const Block>;

// Bytes of received data: a buffer that is not cleared when made, as what is
// read into it overwrites it whole. Stored blocks may keep slices of it.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(size_t n) : p_(n > 0 ? new char[n] : nullptr), n_(n) {}
  // The first n bytes of buffer p (which holds at least n).
  Bytes(std::shared_ptr<char[]> p, size_t n) : p_(std::move(p)), n_(n) {}
  Bytes(Bytes&&) = default;
  Bytes& operator=(Bytes&&) = default;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  // Never null, also when empty.
  char* data() { return p_ ? p_.get() : &none_; }
  const char* data() const { return p_ ? p_.get() : &none_; }
  size_t size() const { return n_; }
  // The bytes from off on (off < size()), sharing the buffer's ownership:
  // only for a buffer that is not written to any more.
  std::shared_ptr<const char> Slice(size_t off) const { return {p_, p_.get() + off}; }

 private:
  std::shared_ptr<char[]> p_;
  size_t n_ = 0;
  char none_ = 0;
};

// Buffers for received data whose pages are touched already, so that the RPC
// thread reading into one takes no page faults. A buffer comes back to the
// pool only when nothing holds it any more (stored blocks may keep slices of
// it); Fill makes new ones, on a thread other than the RPC thread.
class BufferPool {
 public:
  static constexpr size_t kSize = 128 * 1024 + 4096;  // a 128 KiB write, sealed or not
  // A buffer of n bytes: a touched one when n fits and one is left.
  Bytes Take(size_t n);
  // Makes a few new buffers when fewer than kTarget are left.
  void Fill();

 private:
  static constexpr size_t kTarget = 32;  // made ahead
  // Kept for reuse at most (528 MiB): freeing one would unmap it, which costs
  // every thread of the process a TLB flush.
  static constexpr size_t kKeep = 4096;
  struct State {
    std::mutex mu;
    std::vector<std::unique_ptr<char[]>> free;  // guarded by mu
  };
  // Gives a buffer back to the pool, or frees it when the pool is full.
  struct Recycle {
    std::shared_ptr<State> state;
    void operator()(char* p) const;
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// AES-256-GCM envelope: IV (16) | ciphertext | tag (16), no additional data.
bool SealEnvelope(const std::string& key, const std::string& plain, std::string* out);
// The envelope of the bytes of in[0..n) back to back, into out (room for
// kEnvelopeBytes more than their sum).
constexpr size_t kEnvelopeBytes = 32;
bool SealEnvelope(const std::string& key, const iovec* in, int n, char* out);
bool OpenEnvelope(const std::string& key, const std::string& sealed, std::string* out);
// The same from n sealed bytes into out (room for n - kEnvelopeBytes).
bool OpenEnvelope(const std::string& key, const char* sealed, size_t n, char* out);
std::string RandomKey();

}  // namespace velk::testcluster

#endif  // VELK_TESTING_CLUSTER_FS_BLOCKS_H_
