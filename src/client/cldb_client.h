// The CLDB side of the container location cache: process-wide switches, the
// statuses the CLDB answers with, and the back-off between CLDB tries. The
// requests themselves (container lookups, failure reports, volume lookups,
// mount points, snapshots, cluster information) are members of CidCache
// (client/cid_cache.h), which keeps the CLDB slots and runs the fail-over.
#ifndef VELK_CLIENT_CLDB_CLIENT_H_
#define VELK_CLIENT_CLDB_CLIENT_H_

#include <cstdint>

namespace velk::fs {

// CLDB program and the procedures the cache sends.
constexpr uint16_t kCldbProgram = 2345;
namespace cldbproc {
constexpr uint16_t ContainerLookupProc = 4;
constexpr uint16_t ContainerRootLookupProc = 5;
constexpr uint16_t ContainerOnFileServerFailProc = 8;
constexpr uint16_t VolumePropertiesLookupProc = 17;
constexpr uint16_t SnapshotRemoveProc = 22;
constexpr uint16_t ClusterInfoProc = 61;
}  // namespace cldbproc

// Reply statuses and transport errors the CLDB loop acts on.
namespace cldbstatus {
constexpr int kNoEntry = 2;               // no such container or volume
constexpr int kTryAgain = 3;              // not ready (no master yet): retry, hard mount
constexpr int kAgain = 11;                // failure report: nothing to do
constexpr int kNotThisCldb = 30;          // this CLDB cannot serve: next CLDB
constexpr int kServerRetry = 119;         // try again later
constexpr int kErrNoTicket = 20020;       // transport: no ticket for the CLDB
constexpr int kErrInvalidTicket = 20021;  // transport: ticket refused
}  // namespace cldbstatus

// Result of a CLDB request when the cache has no CLDB bound at all (a cache made
// against one file server): nothing is sent.
constexpr int kErrNoCldb = 113;  // EHOSTUNREACH

// When true, nothing switches a cache to a hard mount except its direct-form Init.
void DisableHardMount(bool flag);
bool HardMountDisabled();

// Age limit of container entries, volume names and the topology text, for the
// whole process; 0: never expire. 43200 at load.
void SetExpireCidCacheInSecs(uint32_t nsec);
uint32_t ExpireCidCacheInSecs();

// Sleeps 1 s while not every CLDB has been tried; else the regular back-off
// (CldbBackoff: min(tries, 90) s hard, 1 s soft). Returns the seconds slept.
int CldbFastBackoff(bool allCldbsChecked, int numTries, bool isHardMount);

}  // namespace velk::fs

#endif  // VELK_CLIENT_CLDB_CLIENT_H_
