/*
 * Builds the path of the server ticket file and hands it to the process's Security object, either
 * to load the file or to add just the missing clusters.
 */
#include "security/security_helper.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "security/security.h"

namespace velk::fs {

std::string SecurityHelper::GetServerTicketFileLocation() {
  const char* home = std::getenv("VELK_HOME");
  std::string path = home != nullptr ? home : "/opt/velk";
  path += "/";
  path += serverTicketFileName;
  return path;
}

int SecurityHelper::GetServerTicketFileLocation(char* nameBuf, int nameBufLen) {
  const std::string path = GetServerTicketFileLocation();
  // The terminator needs a byte too: the default path has 31 characters, so 32 is the smallest
  // buffer that takes it.
  if (nameBuf == nullptr || nameBufLen <= 0 || path.size() >= static_cast<size_t>(nameBufLen)) {
    return ENAMETOOLONG;
  }
  std::memcpy(nameBuf, path.c_str(), path.size() + 1);
  return 0;
}

int SecurityHelper::LoadVelkServerTicketEntries() {
  Security* s = Security::GetSecurityInstance();
  const std::string path = GetServerTicketFileLocation();
  MutexLock lock(security_mtx);
  // Set before the load, and not cleared here when the load fails.
  s->setIsTicketSet(true);
  return s->ticketAndKeyStore().SetTicketAndKeyFile(s, path.c_str());
}

int SecurityHelper::AddNewVelkServerTicketEntries() {
  return Security::GetSecurityInstance()->AddNewVelkServerTicketEntries(
      GetServerTicketFileLocation().c_str());
}

}  // namespace velk::fs
