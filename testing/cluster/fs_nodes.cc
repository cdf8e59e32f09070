// The file server's mknode command: objects of any type made straight in the
// model, for tests that need files the client cannot make itself (given sizes
// and chunk layouts with holes, internal types and subtypes).
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "fs_blocks.h"
#include "fs_service.h"

using namespace velk::fs;

namespace velk::testcluster {

namespace {

// Parses "-" or a comma list of numbers.
bool ParseList(const std::string& s, std::vector<uint64_t>* out) {
  out->clear();
  if (s == "-") return true;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) {
    char* end = nullptr;
    uint64_t v = std::strtoull(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0') return false;
    out->push_back(v);
  }
  return true;
}

}  // namespace

void FsService::AddNodeCommands() {
  control_->AddCommand("mknode", [this](const std::vector<std::string>& w) -> std::string {
    if ((w.size() != 4 && w.size() != 7) || w[1].empty() || w[1][0] != '/') {
      return "ERR mknode PATH TYPE SUBTYPE [SIZE CHUNKSIZE CHUNKS]";
    }
    const int type = std::atoi(w[2].c_str());
    const int sub = std::atoi(w[3].c_str());
    if (!FileType_IsValid(type)) return "ERR bad type " + w[2];
    uint64_t size = 0, chunkSize = 0;
    std::vector<uint64_t> chunks;
    if (w.size() == 7) {
      size = std::strtoull(w[4].c_str(), nullptr, 10);
      chunkSize = std::strtoull(w[5].c_str(), nullptr, 10);
      if (type != FTRegular || !ParseList(w[6], &chunks) || chunkSize % 65536 != 0 ||
          (chunkSize == 0 && !chunks.empty())) {
        return "ERR bad regular-file layout";
      }
    }
    std::lock_guard<std::mutex> g(mu_);
    const Volume* root = layout_.VolumeByName(kRootVolume);
    int err = 0;
    Inode* dir = Find({root->rootCid, kRootCinum, kRootUniq}, &err);
    if (dir == nullptr) return "ERR the root volume is not here";
    // Every directory on the way, made when missing.
    std::vector<std::string> names;
    std::stringstream ss(w[1]);
    for (std::string n; std::getline(ss, n, '/');) {
      if (!n.empty()) names.push_back(n);
    }
    if (names.empty()) return "ERR no name";
    for (size_t i = 0; i + 1 < names.size(); i++) {
      auto it = dir->entries.find(names[i]);
      Inode* next = nullptr;
      if (it != dir->entries.end()) {
        next = Find(it->second.fid, &err);
      } else {
        next = NewInode(ContainerOf(dir->fid.cid), FTDirectory);
        next->mode = 0755;
        next->uid = static_cast<uint32_t>(getuid());
        next->gid = static_cast<uint32_t>(getgid());
        next->chunkSize = dir->chunkSize;
        Enter(dir, names[i], next);
      }
      if (next == nullptr || next->type != FTDirectory) return "ERR not a directory: " + names[i];
      dir = next;
    }
    if (dir->entries.count(names.back()) != 0) return "ERR exists";
    Inode* n = NewInode(ContainerOf(dir->fid.cid), static_cast<FileType>(type));
    n->uid = static_cast<uint32_t>(getuid());
    n->gid = static_cast<uint32_t>(getgid());
    n->mode = type == FTDirectory ? 0755 : 0644;
    n->subtype = static_cast<FileSubType>(sub);
    n->chunkSize = w.size() == 7 ? chunkSize : dir->chunkSize;
    n->size = size;
    Enter(dir, names.back(), n);
    // One block of zeros in the primary fid, two in each chunk named: the
    // disk blocks the attributes of each fid report (only the attributes
    // read the chunks' own blocks).
    if (size > 0) {
      n->blocks[0] = Block::Zeros();
      bytes_ += kBlock;
    }
    for (uint64_t idx : chunks) {
      Inode* c = NewInode(ContainerOf(DataCid(*n, idx)), FTRegular);
      c->isChunk = true;
      c->primary = n->fid;
      c->chunkIndex = idx;
      c->uid = n->uid;
      c->gid = n->gid;
      c->mode = n->mode;
      c->parent = n->fid;
      c->blocks[0] = c->blocks[1] = Block::Zeros();
      bytes_ += 2 * kBlock;
      n->chunks[idx] = c->fid;
    }
    return "OK " + std::to_string(n->fid.cid) + "." + std::to_string(n->fid.cinum) + "." +
           std::to_string(n->fid.uniq);
  });
}

}  // namespace velk::testcluster
