// Ticket files and sealed tickets from untrusted bytes: the ticket-file reader over
// the input as a file, and the sealed-ticket reader over the input as a ticket.
#include <cstdint>
#include <cstdio>

#include "security/security.h"
#include "security/security_log.h"
#include "security/ticket_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velk::fs;
  security_logLevel = -1;
  static Security* sec = [] {
    Security* s = Security::GetSecurityInstance();
    Key k;
    k.set_key(std::string(32, 'F'));
    s->SetKey(ServerKey, &k);
    s->SetKey(CldbKey, &k);
    return s;
  }();
  if (size > 0) {
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (f != nullptr) {
      TicketAndKeyStore store;
      LoadTicketAndKeyStream(&store, f, "fuzz", size % 2 == 1);
      std::fclose(f);
    }
  }
  if (size <= 1 << 20) {
    Ticket t;
    sec->DecryptTicket(data, static_cast<int>(size), &t);
  }
  return 0;
}
