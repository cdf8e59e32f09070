// Seeds of the fuzz targets written by the capture tests: when
// VELK_CAPTURE_SEEDS names the corpus folder (fuzz/corpus), WriteSeed puts a
// seed into the folder of its target; otherwise it does nothing.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace velk::fs::fuzzserver {

// Writes bytes as seed `name` of target's corpus when VELK_CAPTURE_SEEDS is set.
inline void WriteSeed(const std::string& target, const std::string& name,
                      const std::string& bytes) {
  const char* dir = std::getenv("VELK_CAPTURE_SEEDS");
  if (dir == nullptr) return;
  const std::string folder = std::string(dir) + "/" + target;
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
}

}  // namespace velk::fs::fuzzserver
