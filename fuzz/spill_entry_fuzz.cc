// The reader side of spill files from untrusted bytes: key entries of every
// format, spill map records (main and extension) and the searches over a
// parsed spill map entry.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/trace.h"
#include "table/spill/spill.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velk::fs;
  ModuleInfo[Module::DB].level.store(TraceLevel::Fatal);
  if (size == 0) return 0;
  const int fmt = data[0] % 4;
  StringRef body(reinterpret_cast<const char*>(data) + 1, size - 1);

  SpillKeyEntryDesc kd;
  char inl[kSpillMaxTotalInlineSz];
  if (Spill::ParseKeyEntry(fmt, body, &kd, inl)) {
    if (kd.nFam() > static_cast<uint32_t>(kSpillMaxRowValues) ||
        kd.inlineBufLen() > kSpillMaxTotalInlineSz) {
      __builtin_trap();
    }
  }

  KvMsg kv;
  kv.mutable_key()->set_intkey(5);
  kv.set_value(body.data(), body.size());
  SpillMapEntry e;
  if (FillSpillMapEntry(kv, 5, &e) == 1) {
    kv.mutable_key()->set_intkey(5 | 0x80000000u);
    FillSpillMapEntry(kv, 5, &e);
    int hint = data[0];
    for (int id = -1; id < 4; id++) Spill::FindFamilyEntry(&e, id, &hint);
    ReadConstraint rc;
    rc.families = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    TimeConstraint tc;
    tc.infos = {{1, {0, 100}, false}, {2, {INT64_MIN, INT64_MAX}, false}, {0, {5, 5}, false}};
    Spill::CheckOverlapAndUpdateTimeConstraint(&rc, &e, &tc);
  }
  return 0;
}
