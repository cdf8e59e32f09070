// The envelope: every encrypted byte string of the system, on the wire and in
// ticket and key files. n bytes of plaintext become IV (16) | ciphertext (n) |
// tag (16), AES-256-GCM with the whole 16-byte IV as the GCM IV and no additional
// data; an empty plaintext has an empty envelope.
//
// The list forms encrypt from a gather list straight into a scatter list and back,
// with no buffer holding the payload. Decryption may run in place: the output list
// may cover the same memory as the input list (each plaintext byte then lands at or
// before the position its ciphertext came from). Encryption's output must not
// overlap its input.
//
// Results: 0; 28 when the output cannot hold the result (or its first element
// cannot hold the IV); 22 for a key that is not 32 bytes, an envelope shorter than
// 32 bytes or whose first element holds 16 bytes or fewer, a tag that does not
// verify (the output is then zeroed), a payload over 256 MiB, or any failure of
// the cipher library. No lock is taken.
#ifndef VELK_SECURITY_ENVELOPE_H_
#define VELK_SECURITY_ENVELOPE_H_

#include <sys/uio.h>

#include <cstdint>

namespace velk::fs {

constexpr int KeySizeInBytes = 32;
constexpr int kEnvelopeOverhead = 32;
constexpr int kTagSize = 16;

// n + 32, and 0 for 0 (negative sizes give 0).
int GetEncryptedSize(int plainTextSize);
// n - 32, and 0 for 0 or anything shorter than an envelope.
int GetDecryptedSize(int cipherTextSize);

int EnvelopeEncrypt(const uint8_t* key, int keyLen, const iovec* inIov, int inIovLen,
                    const iovec* outIov, int outIovLen, int* encryptedLength);
int EnvelopeDecrypt(const uint8_t* key, int keyLen, const iovec* inIov, int inIovLen,
                    const iovec* outIov, int outIovLen, int* decryptedLength);

}  // namespace velk::fs

#endif  // VELK_SECURITY_ENVELOPE_H_
