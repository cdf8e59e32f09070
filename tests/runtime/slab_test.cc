// Work-area slabs, scratch buffers and the receive-context pool.
#include "runtime/slab.h"

#include <gtest/gtest.h>

#include "rpc/binding.h"
#include "rpc/callcontext.h"

namespace {

// Padded to exactly 262144 bytes with the link included, so four objects fill one mebibyte and
// MaxFreeCount is 4.
struct Obj {
  Obj* next = nullptr;
  char pad[1048576 / 4 - sizeof(Obj*)];
};

TEST(Slab, KeepsAtMostOneMebibyteOfFreeObjects) {
  velk::fs::Slab<Obj> slab("Obj");
  EXPECT_EQ(slab.MaxFreeCount(), 4);
  Obj* o[6];
  for (auto& p : o) p = slab.Allocate();
  EXPECT_EQ(slab.ActiveCount(), 6);
  for (auto* p : o) slab.Free(p);
  EXPECT_EQ(slab.ActiveCount(), 0);
  EXPECT_EQ(slab.AvailCount(), 4);  // the two beyond the limit went back to the heap
  Obj* again = slab.Allocate();
  EXPECT_EQ(slab.AvailCount(), 3);
  slab.Free(again);
}

// The object comes from new and not from the slab, so the active count is 0 when Free is called.
// The death test runs Free in a child process, which leaves the parent's object for delete.
TEST(SlabDeathTest, FreeingMoreThanAllocatedStops) {
  velk::fs::Slab<Obj> slab("Obj");
  Obj* o = new Obj();
  EXPECT_DEATH(slab.Free(o), "activeCount_ > 0");
  delete o;
}

TEST(Slab, ScratchAboveTheSlabSizeIsServedOutside) {
  velk::fs::RpcBinding::RpcSlabInit();
  auto* slab = velk::fs::RpcBinding::availScratchSpace;
  // The slab is shared by the whole process, so later counts are compared with this starting value
  // and not with 0.
  int before = slab->ActiveCount();
  velk::fs::ScratchSpace* small = velk::fs::RpcBinding::AllocScratchSpace(10);
  EXPECT_EQ(small->sz, 2048);
  EXPECT_EQ(slab->ActiveCount(), before + 1);
  velk::fs::ScratchSpace* big = velk::fs::RpcBinding::AllocScratchSpace(2049);
  EXPECT_EQ(slab->ActiveCount(), before + 1);
  big->buf[2048] = 1;  // the whole length is there
  velk::fs::RpcBinding::ReleaseScratchSpace(big);
  velk::fs::RpcBinding::ReleaseScratchSpace(small);
  EXPECT_EQ(slab->ActiveCount(), before);
}

TEST(SlabDeathTest, FreeingAContextTwiceStops) {
  auto* c = velk::fs::RpcCallContext::Allocate(-1);
  c->Free();
  EXPECT_DEATH(c->Free(), "isFree == false");
}

}  // namespace
