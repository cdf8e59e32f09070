// Readers of ticket files and key files over an open stream (the file loaders of
// key_store.h use them; fuzz targets feed them memory). `name` only labels the
// diagnostics. Results as the loaders': 0, 7 (line or entry too big), 9 (bad
// Base64, envelope or message), 22 (a ticket line without its second token).
#ifndef VELK_SECURITY_TICKET_FILES_H_
#define VELK_SECURITY_TICKET_FILES_H_

#include <cstdio>

#include "security/key_store.h"

namespace velk::fs {

int LoadTicketAndKeyStream(TicketAndKeyStore* store, FILE* f, const char* name,
                           bool newClusterAdded);
int LoadKeyStream(KeyStore* store, FILE* f, const char* name, int keyType);

}  // namespace velk::fs

#endif  // VELK_SECURITY_TICKET_FILES_H_
