// SecurityHelper: the process's server ticket file, conf/velkserverticket under
// the installation directory ($VELK_HOME, default "/opt/velk").
#ifndef VELK_SECURITY_SECURITY_HELPER_H_
#define VELK_SECURITY_SECURITY_HELPER_H_

#include <string>

namespace velk::fs {

class SecurityHelper {
 public:
  static constexpr const char* serverTicketFileName = "conf/velkserverticket";

  static std::string GetServerTicketFileLocation();
  // Writes the location into nameBuf: 0, or 36 (ENAMETOOLONG) when it does not fit
  // (a cut path would name another file).
  static int GetServerTicketFileLocation(char* nameBuf, int nameBufLen);
  // Under security_mtx: sets that tickets are set, then loads the server ticket file.
  static int LoadVelkServerTicketEntries();
  // Loads the server ticket file adding only clusters not yet held.
  static int AddNewVelkServerTicketEntries();
};

}  // namespace velk::fs

#endif  // VELK_SECURITY_SECURITY_HELPER_H_
