// Envelope throughput (AES-256-GCM, 16-byte IV, fresh key schedule per call) on an
// 8 KiB page, a 128 KiB buffer and 128 KiB as a list of 8 KiB pages, beside
// OpenSSL's EVP AES-256-GCM doing the same work on the same data in the same run.
// Prints velk/OpenSSL throughput ratios at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/uio.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "security/envelope.h"
#include "security/random_source.h"

namespace {

using velk::fs::EnvelopeDecrypt;
using velk::fs::EnvelopeEncrypt;

// Shared inputs for one benchmark: random key and plaintext, an envelope already sealed from them,
// and iovec lists that cut each buffer into pages. The lists point into the vectors' own storage,
// so those vectors must not be resized, and a copied Data would still point at the first one's
// buffers.
struct Data {
  explicit Data(size_t n, size_t page) : n(n), plain(n), env(n + 32), out(n) {
    velk::fs::GenerateRandomBlock(key, sizeof key);
    velk::fs::GenerateRandomBlock(plain.data(), n);
    for (size_t off = 0; off < n; off += page) {
      size_t len = n - off < page ? n - off : page;
      in.push_back(iovec{plain.data() + off, len});
      outPages.push_back(iovec{out.data() + off, len});
    }
    // The envelope: IV and tag in pages of their own size rhythm.
    for (size_t off = 0; off < n + 32; off += page) {
      // The envelope is 32 bytes longer than the data, so its last page is a short one: for n =
      // 131072 and page = 8192, the data give 16 entries and the envelope 17, the last of 32
      // bytes.
      size_t len = n + 32 - off < page ? n + 32 - off : page;
      envPages.push_back(iovec{env.data() + off, len});
    }
    int len;
    // Fills env before timing starts, so both decrypt benchmarks have a valid envelope and the
    // OpenSSL encrypt loop has an IV to read.
    EnvelopeEncrypt(key, 32, in.data(), static_cast<int>(in.size()), envPages.data(),
                    static_cast<int>(envPages.size()), &len);
  }
  size_t n;
  uint8_t key[32];
  std::vector<uint8_t> plain, env, out;
  std::vector<iovec> in, outPages, envPages;
};

// Setup stays outside the timed loop. Each pass seals the same plaintext again over the same
// envelope pages.
void VelkEncrypt(benchmark::State& st, size_t n, size_t page) {
  Data d(n, page);
  for (auto _ : st) {
    int len;
    int rc = EnvelopeEncrypt(d.key, 32, d.in.data(), static_cast<int>(d.in.size()),
                             d.envPages.data(), static_cast<int>(d.envPages.size()), &len);
    benchmark::DoNotOptimize(rc);
  }
  // Counts payload bytes only; the 32 bytes of IV and tag are left out, as in the OpenSSL loops.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

void VelkDecrypt(benchmark::State& st, size_t n, size_t page) {
  Data d(n, page);
  for (auto _ : st) {
    int len;
    int rc = EnvelopeDecrypt(d.key, 32, d.envPages.data(), static_cast<int>(d.envPages.size()),
                             d.outPages.data(), static_cast<int>(d.outPages.size()), &len);
    if (rc != 0) st.SkipWithError("decrypt failed");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

// OpenSSL: a fresh key schedule and IV per call, fed page by page like ours.
void OpenSslEncrypt(benchmark::State& st, size_t n, size_t page) {
  Data d(n, page);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  uint8_t tag[16];
  for (auto _ : st) {
    int len;
    // The cipher is chosen without key or IV first, because the IV length has to change from GCM's
    // default of 12 to 16 before the IV is handed over.
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr);
    // A null cipher keeps the one chosen above; passing the key here on each pass is what makes
    // the key schedule run again.
    EVP_EncryptInit_ex(c, nullptr, nullptr, d.key, d.env.data());
    size_t off = 16;
    for (const iovec& v : d.in) {
      EVP_EncryptUpdate(c, d.env.data() + off, &len, static_cast<uint8_t*>(v.iov_base),
                        static_cast<int>(v.iov_len));
      off += v.iov_len;
    }
    EVP_EncryptFinal_ex(c, d.env.data() + off, &len);
    // The tag exists only after the final call. It goes to a local array, so the one in the
    // envelope stays as the constructor left it.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(c);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

void OpenSslDecrypt(benchmark::State& st, size_t n, size_t page) {
  Data d(n, page);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  for (auto _ : st) {
    int len;
    EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr);
    EVP_DecryptInit_ex(c, nullptr, nullptr, d.key, d.env.data());
    // Envelope layout: IV at 0, ciphertext from 16, tag at 16 + n, which is where off ends after
    // the loop.
    size_t off = 16;
    for (const iovec& v : d.outPages) {
      EVP_DecryptUpdate(c, static_cast<uint8_t*>(v.iov_base), &len, d.env.data() + off,
                        static_cast<int>(v.iov_len));
      off += v.iov_len;
    }
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, d.env.data() + off);
    // The final call compares the tag set just before it and returns 1 only on a match. GCM has no
    // padding, so nothing is written over the start of out.
    if (EVP_DecryptFinal_ex(c, d.out.data(), &len) != 1) st.SkipWithError("decrypt failed");
  }
  EVP_CIPHER_CTX_free(c);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

// Remembers each run's time per byte so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Aggregates such as means and failed runs are skipped. A repeated name overwrites the
      // earlier time, so the last repetition counts.
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        seconds_[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Returns 0 for a benchmark with no stored time, for example one filtered out; main prints no
  // ratio then.
  double Get(const std::string& name) const {
    auto it = seconds_.find(name);
    return it == seconds_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

struct Shape {
  const char* name;
  size_t n;
  size_t page;
};
const Shape kShapes[] = {
    {"8KiB_page", 8192, 8192},
    {"128KiB_buffer", 128 * 1024, 128 * 1024},
    {"128KiB_pages", 128 * 1024, 8192},
};

}  // namespace

int main(int argc, char** argv) {
  for (const Shape& s : kShapes) {
    const size_t n = s.n, page = s.page;
    const std::string sh = s.name;
    // These names are the keys main rebuilds to look up times, so both places must change
    // together.
    benchmark::RegisterBenchmark(("Encrypt/velk/" + sh).c_str(),
                                 [=](benchmark::State& st) { VelkEncrypt(st, n, page); });
    benchmark::RegisterBenchmark(("Encrypt/openssl/" + sh).c_str(),
                                 [=](benchmark::State& st) { OpenSslEncrypt(st, n, page); });
    benchmark::RegisterBenchmark(("Decrypt/velk/" + sh).c_str(),
                                 [=](benchmark::State& st) { VelkDecrypt(st, n, page); });
    benchmark::RegisterBenchmark(("Decrypt/openssl/" + sh).c_str(),
                                 [=](benchmark::State& st) { OpenSslDecrypt(st, n, page); });
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nThroughput ratio velk / OpenSSL EVP (1.00 = as fast; below 1 = slower):\n");
  for (const char* op : {"Encrypt", "Decrypt"}) {
    for (const Shape& s : kShapes) {
      const std::string sh = s.name;
      double ours = reporter.Get(std::string(op) + "/velk/" + sh);
      double ref = reporter.Get(std::string(op) + "/openssl/" + sh);
      // Stored values are times per iteration over equal n, so throughput is the inverse: 5 us for
      // velk against 4 us for OpenSSL prints 0.80.
      if (ours > 0 && ref > 0) std::printf("  %s %-14s %.2f\n", op, s.name, ref / ours);
    }
  }
  benchmark::Shutdown();
  return 0;
}
