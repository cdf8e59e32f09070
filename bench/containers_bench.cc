// RBTree and HashTable beside std::map and std::unordered_map on the same keys:
// insert, lookup hit, lookup miss and erase of N keys per iteration. The hash
// tables share one hash function and one equality, so only the containers
// differ; the chained table gets N buckets (load factor 1, as unordered_map).
// After the run the ratios (ours / reference, lower is faster) are printed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/arena.h"
#include "common/hash_table.h"
#include "common/rbtree.h"
#include "common/string_ref.h"

namespace {

using velk::fs::Arena;
using velk::fs::HashTable;
using velk::fs::RBTree;
using velk::fs::StringRef;

constexpr size_t kKeys = 100000;

struct Keys {
  std::vector<std::string> hit, miss;
  Keys() {
    std::mt19937_64 rng(42);
    auto make = [&] {
      std::string k = "row";
      // Characters run from '0' (48) to 'z' (122), so a key is 16 characters long with no NUL
      // inside, as the C-string hash and comparison need. The '~' (126) added to a miss key lies
      // outside that range.
      for (int i = 0; i < 13; i++) k.push_back(static_cast<char>('0' + rng() % 75));
      return k;
    };
    for (size_t i = 0; i < kKeys; i++) hit.push_back(make());
    for (size_t i = 0; i < kKeys; i++) miss.push_back(make() + "~");  // never a hit key
  }
};
// The strings live unchanged until the program exits. The hash adapters rely on this, because they
// store the c_str() pointers and not copies.
const Keys& K() {
  static const Keys keys;
  return keys;
}

// Mixes in one byte at a time up to the NUL. The cast to unsigned char keeps bytes above 127 from
// being sign-extended into the upper bits of the hash.
uint64_t Fnv(const char* s) {
  uint64_t h = 1469598103934665603ull;
  for (; *s != '\0'; s++) h = (h ^ static_cast<unsigned char>(*s)) * 1099511628211ull;
  return h;
}
bool StrEq(const char* a, const char* b) { return strcmp(a, b) == 0; }
// unordered_map takes its hash and equality as types, while HashTable takes functions in its
// constructor. These wrappers let both run the same code.
struct FnvHash {
  size_t operator()(const char* s) const { return Fnv(s); }
};
struct StrEqual {
  bool operator()(const char* a, const char* b) const { return StrEq(a, b); }
};

// The + 1 keeps the value for index 0 from being null, which the std adapters return for a missing
// key.
void* V(size_t i) { return reinterpret_cast<void*>(i + 1); }
StringRef R(const std::string& s) { return StringRef(s.data(), s.size()); }

// Adapters with one shape so each operation is written once.
struct OurTree {
  RBTree t;
  void Insert(const std::string& k, void* v) {
    StringRef r = R(k);
    t.Put(r, v);
  }
  void* Find(const std::string& k) { return t.Get(R(k)); }
  void Erase(const std::string& k) { t.Remove(R(k)); }
};
struct OurArenaTree {
  // Must be declared before the tree: members are destroyed in reverse order, so the arena
  // outlives the tree that uses it.
  Arena arena;
  RBTree t{&arena};
  void Insert(const std::string& k, void* v) {
    StringRef r = R(k);
    t.Put(r, v);
  }
  void* Find(const std::string& k) { return t.Get(R(k)); }
  void Erase(const std::string& k) { t.Remove(R(k)); }
};
struct StdMap {
  // Owns a std::string copy of each key, so its insert time includes making that copy.
  std::map<std::string, void*> m;
  void Insert(const std::string& k, void* v) { m.emplace(k, v); }
  void* Find(const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? nullptr : it->second;
  }
  void Erase(const std::string& k) { m.erase(k); }
};
struct OurHash {
  // 100000 buckets for 100000 keys, set up at construction and so outside the timed part of
  // BM_Insert.
  HashTable<const char*, void*> t{static_cast<uint32_t>(kKeys), Fnv, StrEq};
  void Insert(const std::string& k, void* v) { t.Insert(k.c_str(), v); }
  void* Find(const std::string& k) { return t.Lookup(k.c_str()); }
  void Erase(const std::string& k) { t.Remove(k.c_str()); }
};
struct StdHash {
  // Without StrEqual the map would compare pointers instead of text. No space is reserved, so the
  // rehashing as it grows is part of its insert time.
  std::unordered_map<const char*, void*, FnvHash, StrEqual> m;
  void Insert(const std::string& k, void* v) { m.emplace(k.c_str(), v); }
  void* Find(const std::string& k) {
    auto it = m.find(k.c_str());
    return it == m.end() ? nullptr : it->second;
  }
  void Erase(const std::string& k) { m.erase(k.c_str()); }
};

template <typename C>
void Fill(C* c) {
  const auto& keys = K().hit;
  for (size_t i = 0; i < keys.size(); i++) c->Insert(keys[i], V(i));
}

template <typename C>
void BM_Insert(benchmark::State& state) {
  for (auto _ : state) {
    // Construction and destruction are kept off the clock, so only the inserts done by Fill count.
    state.PauseTiming();
    auto* c = new C;
    state.ResumeTiming();
    Fill(c);
    state.PauseTiming();
    delete c;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

template <typename C>
void Lookup(benchmark::State& state, const std::vector<std::string>& probes) {
  C c;
  // One filled container serves all iterations, since lookups leave its set of keys unchanged.
  Fill(&c);
  for (auto _ : state) {
    for (const auto& k : probes) benchmark::DoNotOptimize(c.Find(k));
  }
  state.SetItemsProcessed(state.iterations() * probes.size());
}
template <typename C>
void BM_LookupHit(benchmark::State& state) {
  Lookup<C>(state, K().hit);
}
template <typename C>
void BM_LookupMiss(benchmark::State& state) {
  Lookup<C>(state, K().miss);
}

template <typename C>
void BM_Erase(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto* c = new C;
    // Erasing empties the container, so each iteration needs a new full one, filled while the
    // clock is stopped. Keys are then removed in the order they were inserted.
    Fill(c);
    state.ResumeTiming();
    for (const auto& k : K().hit) c->Erase(k);
    state.PauseTiming();
    delete c;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

// The type becomes part of the name, as in BM_Insert<OurTree>, and PrintRatios builds the same
// names from strings. A new container therefore needs a line below and an entry in the pairs
// table.
#define CONTAINER_BENCHES(C)                                           \
  BENCHMARK_TEMPLATE(BM_Insert, C)->Unit(benchmark::kMillisecond);     \
  BENCHMARK_TEMPLATE(BM_LookupHit, C)->Unit(benchmark::kMillisecond);  \
  BENCHMARK_TEMPLATE(BM_LookupMiss, C)->Unit(benchmark::kMillisecond); \
  BENCHMARK_TEMPLATE(BM_Erase, C)->Unit(benchmark::kMillisecond)

CONTAINER_BENCHES(OurTree);
CONTAINER_BENCHES(OurArenaTree);
CONTAINER_BENCHES(StdMap);
CONTAINER_BENCHES(OurHash);
CONTAINER_BENCHES(StdHash);

// Keeps each run's time per item so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Times are in milliseconds here because of Unit; the ratios do not depend on the unit as
      // long as both sides share it.
      if (r.iterations > 0 && !r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    const char* ops[] = {"BM_Insert", "BM_LookupHit", "BM_LookupMiss", "BM_Erase"};
    struct Pair {
      const char *ours, *ref;
    } pairs[] = {{"OurTree", "StdMap"}, {"OurArenaTree", "StdMap"}, {"OurHash", "StdHash"}};
    printf("\nratio ours/reference (time; < 1 is faster)\n");
    printf("%-26s %10s %10s %10s %10s\n", "", "insert", "hit", "miss", "erase");
    for (const Pair& p : pairs) {
      // The widths 12 + 1 + 13 add up to the 26 of the heading's first column, which keeps the
      // numbers under their titles.
      printf("%-12s/%-13s", p.ours, p.ref);
      for (const char* op : ops) {
        auto a = times_.find(std::string(op) + "<" + p.ours + ">");
        auto b = times_.find(std::string(op) + "<" + p.ref + ">");
        // A benchmark that was filtered out or failed prints a dash, so the later columns stay in
        // place. Otherwise 12 ms against 16 ms prints 0.75.
        if (a == times_.end() || b == times_.end() || b->second == 0)
          printf(" %10s", "-");
        else
          printf(" %10.2f", a->second / b->second);
      }
      printf("\n");
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv, so whatever is left is a mistyped or unknown
  // option and ends the program before anything runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
