// The clusters the C API knows, and the client it made for each, for the life of
// the process. Built once: the cluster of core-site.xml's fs.default.name, every
// valid line of conf/velk-clusters.conf, then 127.0.0.1:7222 (only when the
// configuration file exists). Clusters met at run time are added by AddCluster.
// A configuration file that could not be read is read again by ReadConfAgain.
//
// Any thread: lookups, appends and the clients are guarded by the table's mutex;
// an entry's name and CLDBs never change after it was added, so callers read them
// without the lock. Entries are never removed before the table is destroyed.
#ifndef VELK_CLIENT_KNOWN_CLUSTERS_H_
#define VELK_CLIENT_KNOWN_CLUSTERS_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/cluster_conf_parser.h"

namespace velk::fs {

class VelClient;

// One known cluster. name_ and vec_ (of the base) point at the entry's own
// storage and stay valid as long as the entry.
class FCClusterConfEntry : public ClusterConfEntry {
 public:
  FCClusterConfEntry() = default;
  FCClusterConfEntry(const FCClusterConfEntry&) = delete;
  FCClusterConfEntry& operator=(const FCClusterConfEntry&) = delete;

  const std::string& name() const { return name_s_; }
  const std::vector<CLDBHost*>& cldbs() const { return hosts_; }

 private:
  friend class FCClusterConfParser;
  std::string name_s_;
  std::vector<std::unique_ptr<std::string>> texts_;  // the parsed fields (hosts point into them)
  std::vector<std::unique_ptr<CLDBHost>> owned_;
  std::vector<CLDBHost*> hosts_;
  VelClient* client_ = nullptr;  // guarded by the table's mutex
};

class FCClusterConfParser {
 public:
  // Gives a stored client back when the table is destroyed (VelClient::PutClient);
  // none: the clients are left to their owner.
  using ReleaseClientFn = void (*)(VelClient* client);

  explicit FCClusterConfParser(ReleaseClientFn releaseClient = nullptr);
  ~FCClusterConfParser();
  FCClusterConfParser(const FCClusterConfParser&) = delete;
  FCClusterConfParser& operator=(const FCClusterConfParser&) = delete;

  // The first entry whose name equals cluster ignoring case; null for a null or
  // empty name or no match.
  FCClusterConfEntry* LookupCluster(const char* cluster);
  // The first entry with a CLDB on port (any port for 0) whose host name equals
  // host ignoring case, or one of whose addresses is host as a dotted address.
  FCClusterConfEntry* LookupCluster(const char* host, uint16_t port);
  const char* GetDefaultClusterName();
  FCClusterConfEntry* GetDefaultClusterEntry();
  // The number of the entry's CLDBs; with ipPorts, a malloc'd array (the caller
  // frees it) of first address << 32 | port per CLDB. 0 for a null entry, or with
  // errno ENOMEM when the array cannot be had.
  int GetClusterHostPorts(const FCClusterConfEntry* entry, uint64_t** ipPorts);
  // Stores client in the entry unless it has one already; returns the entry's
  // client afterwards (the first one set). A caller whose client lost the race
  // releases its own. Null clients are ignored.
  VelClient* SetClient(FCClusterConfEntry* entry, VelClient* client);
  VelClient* GetClient(const FCClusterConfEntry* entry);
  // Adds the cluster "host:port" whose only CLDB is host (a host name or a dotted
  // IPv4 address; anything else is refused) on port; null with errno EINVAL when
  // refused, ENOENT when the host has no address.
  FCClusterConfEntry* AddCluster(const char* host, int port);
  // Parses one configuration line into a new entry and appends it; null when the
  // line is not valid.
  FCClusterConfEntry* ParseAndAddCluster(const char* line);
  // Reads lines until one is added; null at the end of the file.
  FCClusterConfEntry* GetNextEntry(FILE* file);
  // Adds the cluster of a file-system URI ("velkfs://host[:port]/..."): 0, or 22
  // for a URI that does not parse or is of another scheme, 12 without memory.
  int ParseURI(const char* uri);

  int NumClusters();
  // Why conf/velk-clusters.conf could not be opened (the errno of the open:
  // ENOENT when it or the installation directory is missing, EACCES when it may
  // not be read); 0 once it was read.
  int ConfError() const { return confError_.load(std::memory_order_acquire); }
  // Opens conf/velk-clusters.conf again when no read of it has succeeded yet:
  // its clusters and then 127.0.0.1:7222 go in right after the cluster of
  // core-site.xml, where the first read would have put them (so the default is
  // the one a process started with the file would have), before the clusters
  // added since. 0 at once when the file was read before; else the new
  // ConfError(). Calls are taken one at a time; lookups may run meanwhile.
  int ReadConfAgain();

 private:
  void Append(std::unique_ptr<FCClusterConfEntry> e);
  void LoadCoreSite(const std::string& home);
  // Opens and parses conf/velk-clusters.conf under home; the entries of its
  // valid lines and of the local host go into *out. 0 or the open's error.
  int LoadConf(const std::string& home, std::vector<std::unique_ptr<FCClusterConfEntry>>* out);
  // Puts the entries of a read of the configuration file in at confAt_.
  void InsertConfEntries(std::vector<std::unique_ptr<FCClusterConfEntry>>* read);
  std::unique_ptr<FCClusterConfEntry> ParseLine(const char* line);
  std::unique_ptr<FCClusterConfEntry> HostEntry(const char* host, int port);

  std::mutex clusterTableMutex;
  std::vector<std::unique_ptr<FCClusterConfEntry>> clusterTable;  // entry 0: the default
  ReleaseClientFn releaseClient_;
  std::mutex confMutex_;           // one read of the configuration file at a time
  size_t confAt_ = 0;              // where its entries go: after core-site.xml's
  std::atomic<int> confError_{0};  // written under confMutex_
};

}  // namespace velk::fs

#endif  // VELK_CLIENT_KNOWN_CLUSTERS_H_
