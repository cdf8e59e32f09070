// Ticket files and sealed tickets from untrusted bytes: the ticket-file reader over
// the input as a file, and the sealed-ticket reader over the input as a ticket
// (the server and CLDB keys are 32 bytes of 'F'; the seeds sealed_* are tickets
// sealed under them, see seeds/make_seeds.py). A ticket that opens is current
// and authenticated: the same bytes with any one byte of the envelope changed
// must not open.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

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
    const int rc = sec->DecryptTicket(data, static_cast<int>(size), &t);
    if (rc == 0) {
      if (Security::IsTicketExpired(&t)) std::abort();
      // The envelope follows the length byte and the descriptor: its first
      // byte (the IV), one in the middle and its last (the tag), each flipped.
      const size_t at = 1 + size_t{data[0]};
      std::vector<uint8_t> bad(data, data + size);
      for (size_t i : {at, at + (size - at) / 2, size - 1}) {
        bad[i] ^= 0x01;
        Ticket u;
        if (sec->DecryptTicket(bad.data(), static_cast<int>(size), &u) == 0) std::abort();
        bad[i] ^= 0x01;
      }
    }
  }
  return 0;
}
