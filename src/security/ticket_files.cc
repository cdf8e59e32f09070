// Ticket files and key files: their line formats, the key-file encoding (the
// envelope under the file key, then Base64) and the user ticket file.
//
// Ticket file: one entry a line, "clusterName<blanks or tabs>encoded TicketAndKey",
// the rest of the line ignored. Key file: the first line that is not a comment
// holds the encoded Key. A line whose first token begins with '#' is a comment.
#include "security/ticket_files.h"

#include <cryptopp/misc.h>
#include <fcntl.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "security/codec.h"
#include "security/file_key.h"
#include "security/security.h"
#include "security/security_log.h"

namespace velk::fs {
namespace {

constexpr size_t kTicketLineMax = 65535;   // characters of one ticket-file line
constexpr size_t kTicketEntryMax = 65536;  // bytes of one decoded entry
constexpr size_t kKeyLineMax = 255;
constexpr size_t kKeyEntryMax = 256;

// One line of a file, without its newline (and a '\r' before it). Lines longer
// than `limit` characters are read whole but reported as too long, so that the
// rest of a long line is never taken for a line of its own.
struct FileLine {
  std::string text;
  bool hadNewline = false;
  bool tooLong = false;
};

bool ReadFileLine(FILE* f, size_t limit, FileLine* line) {
  line->text.clear();
  line->hadNewline = false;
  line->tooLong = false;
  int c;
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') {
      line->hadNewline = true;
      break;
    }
    if (line->text.size() < limit) {
      line->text.push_back(static_cast<char>(c));
    } else {
      line->tooLong = true;
    }
  }
  if (!any) return false;
  if (!line->text.empty() && line->text.back() == '\r') line->text.pop_back();
  return true;
}

// Splits the next token at blanks and tabs; false when there is none.
bool NextToken(const std::string& s, size_t* pos, std::string* tok) {
  size_t b = s.find_first_not_of(" \t", *pos);
  if (b == std::string::npos) return false;
  size_t e = s.find_first_of(" \t", b);
  if (e == std::string::npos) e = s.size();
  tok->assign(s, b, e - b);
  *pos = e;
  return true;
}

// True when the descriptor of a sealed ticket (already readable) names a key type
// this build does not know: the parser keeps such a value among the unknown
// fields and reads the type as absent, that is CldbKey.
bool NamesUnknownKeyType(const std::string& sealed) {
  using google::protobuf::internal::WireFormatLite;
  TicketDescriptor desc;
  const int l = static_cast<uint8_t>(sealed[0]);
  if (!desc.ParsePartialFromArray(sealed.data() + 1, l)) return true;
  const std::string& unknown = desc.unknown_fields();
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(unknown.data()),
                                            static_cast<int>(unknown.size()));
  for (uint32_t tag = in.ReadTag(); tag != 0; tag = in.ReadTag()) {
    if (WireFormatLite::GetTagFieldNumber(tag) == TicketDescriptor::kKeyTypeFieldNumber) {
      return true;
    }
    if (!WireFormatLite::SkipField(&in, tag)) return true;
  }
  return false;
}

void WipeBytes(std::vector<uint8_t>* v, size_t n) {
  CryptoPP::SecureWipeBuffer(v->data(), n < v->size() ? n : v->size());
}

// Opens a file for reading, as fopen would; errno value on failure.
int OpenPlain(const char* path, FILE** out) {
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return errno != 0 ? errno : EIO;
  *out = f;
  return 0;
}

// Opens the user ticket file, which by default lives in a directory every user
// can write: it must be a regular file, not reached through a symbolic link, owned
// by the effective user (or root), that neither its group nor others can write. A
// FIFO planted there must not block us either.
int OpenUserTicketFile(const char* path, FILE** out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) {
    int err = errno;
    if (err != ELOOP) return err;
    SecLog(kSecLogError, "Ignoring ticket file %s: it is a symbolic link\n", path);
    return EACCES;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return err;
  }
  const char* why = nullptr;
  if (!S_ISREG(st.st_mode)) {
    why = "it is not a regular file";
  } else if (st.st_uid != geteuid() && st.st_uid != 0) {
    why = "it is owned by another user";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "group or other users can write it";
  }
  if (why != nullptr) {
    SecLog(kSecLogError, "Ignoring ticket file %s: %s\n", path, why);
    close(fd);
    return EACCES;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FILE* f = fdopen(fd, "r");
  if (f == nullptr) {
    int err = errno;
    close(fd);
    return err;
  }
  *out = f;
  return 0;
}

// Reads the entries of an open ticket file into the store.
int LoadTicketStream(TicketAndKeyStore* store, FILE* f, const char* path, bool newClusterAdded) {
  FileLine line;
  std::vector<uint8_t> buf(kTicketEntryMax);
  while (ReadFileLine(f, kTicketLineMax, &line)) {
    size_t pos = 0;
    std::string name;
    std::string token;
    if (!NextToken(line.text, &pos, &name)) {
      if (!line.hadNewline) continue;  // a last line of blanks
      SecLog(kSecLogError, "TicketAndKey file %s parsing failed clusterName %s\n", path, "");
      return EINVAL;
    }
    if (name[0] == '#') continue;
    if (line.tooLong) {
      SecLog(kSecLogError, "TicketAndKey file %s line too big\n", path);
      return E2BIG;
    }
    if (!NextToken(line.text, &pos, &token)) {
      SecLog(kSecLogError, "TicketAndKey file %s parsing failed clusterName %s\n", path,
             name.c_str());
      return EINVAL;
    }
    const int tokLen = static_cast<int>(token.size());
    if (Security::GetDecodedLengthForKeyFileData(token.data(), tokLen) >
        static_cast<int>(kTicketEntryMax)) {
      SecLog(kSecLogError, "TicketAndKey file %s line too big\n", path);
      return E2BIG;
    }
    int decoded = 0;
    int rc = Security::DecodeDataFromKeyFile(token.data(), tokLen, buf.data(),
                                             static_cast<int>(buf.size()), &decoded);
    if (rc != 0) {
      SecLog(kSecLogError,
             "Failed to parse (decode phase) the TicketAndKeyFile entry for file %s err %u\n", path,
             static_cast<unsigned>(rc));
      return EBADF;
    }
    TicketAndKey tk;
    bool parsed = tk.ParsePartialFromArray(buf.data(), decoded) && tk.IsInitialized();
    WipeBytes(&buf, static_cast<size_t>(decoded));
    if (!parsed) {
      WipeTicketAndKey(&tk);
      SecLog(kSecLogError,
             "Failed to parse (parse protobuf phase) the TicketAndKeyFile entry for file %s err "
             "%u\n",
             path, 0u);
      return EBADF;
    }
    ServerKeyType keyType;
    const std::string& sealed = tk.encryptedticket();
    if (sealed.empty() ||
        Security::GetTicketKeyType(reinterpret_cast<const uint8_t*>(sealed.data()),
                                   static_cast<int>(sealed.size()), &keyType) != 0) {
      WipeTicketAndKey(&tk);
      SecLog(kSecLogError, "Failed to parse ticket in the TicketAndKeyFile entry for file %s\n",
             path);
      return EBADF;
    }
    // Node-utility tickets are kept with the server tickets.
    int storeType = keyType == QoxUtilKey ? static_cast<int>(ServerKey) : keyType;
    if (!IsStoredKeyType(storeType) || NamesUnknownKeyType(sealed)) {
      WipeTicketAndKey(&tk);
      SecLog(kSecLogError,
             "Skipping the TicketAndKey entry of cluster %s in file %s: its key type "
             "is not known\n",
             name.c_str(), path);
      continue;
    }
    if (newClusterAdded && store->HasEntry(storeType, name.c_str())) {
      WipeTicketAndKey(&tk);
      continue;
    }
    SecLog(kSecLogInfo, "Adding TicketAndKey entry for cluster %s\n", name.c_str());
    store->SetTicketAndKey(storeType, name.c_str(), &tk);
    WipeTicketAndKey(&tk);
  }
  return 0;
}

int LoadTicketFile(TicketAndKeyStore* store, const char* path, bool newClusterAdded,
                   bool userFile) {
  if (path == nullptr) return EINVAL;
  FILE* f = nullptr;
  int rc = userFile ? OpenUserTicketFile(path, &f) : OpenPlain(path, &f);
  if (rc != 0) {
    if (rc != EACCES || !userFile) {
      SecLog(kSecLogInfo, "Failed to open ticket and key file %s, err %s (%u)\n", path,
             std::strerror(rc), static_cast<unsigned>(rc));
    }
    return rc;
  }
  rc = LoadTicketStream(store, f, path, newClusterAdded);
  std::fclose(f);
  return rc;
}

}  // namespace

// ---- Encoding ----

int Security::GetEncodedLengthForKeyFileData(int dataLen) {
  if (dataLen <= 0) return 0;
  return static_cast<int>(Base64EncodedLength(static_cast<size_t>(GetEncryptedSize(dataLen))));
}

int Security::EncodeDataForWritingToKeyFile(const uint8_t* serializedProtobuf, int len,
                                            char* outBuf, int outBufLen, int* encodedLength) {
  if (encodedLength != nullptr) *encodedLength = 0;
  if (len < 0 || outBufLen < 0) return EINVAL;
  const int need = GetEncodedLengthForKeyFileData(len);
  if (outBufLen < need) return ENOSPC;
  if (len == 0) return 0;
  const uint8_t* key = GetKeyFileKey();
  if (key == nullptr) return EINVAL;
  std::vector<uint8_t> env(static_cast<size_t>(GetEncryptedSize(len)));
  int envLen = 0;
  int rc = Encrypt(key, KeySizeInBytes, serializedProtobuf, len, env.data(),
                   static_cast<int>(env.size()), &envLen);
  if (rc != 0) return rc;
  size_t outLen = 0;
  if (!Base64Encode(env.data(), static_cast<size_t>(envLen), outBuf, static_cast<size_t>(outBufLen),
                    &outLen)) {
    return ENOSPC;
  }
  if (encodedLength != nullptr) *encodedLength = static_cast<int>(outLen);
  return 0;
}

int Security::GetDecodedLengthForKeyFileData(const char* encodedData, int encodedDataLen) {
  if (encodedData == nullptr || encodedDataLen <= 0) return 0;
  int n = encodedDataLen / 4 * 3;
  if (encodedData[encodedDataLen - 1] == '=') n--;
  if (encodedDataLen > 1 && encodedData[encodedDataLen - 2] == '=') n--;
  return GetDecryptedSize(n);
}

int Security::DecodeDataFromKeyFile(const char* encodedData, int len, uint8_t* outBuf,
                                    int outBufLen, int* decodedLength) {
  if (decodedLength != nullptr) *decodedLength = 0;
  if (len < 0 || outBufLen < 0) return EINVAL;
  if (outBufLen < GetDecodedLengthForKeyFileData(encodedData, len)) return ENOSPC;
  if (len == 0) return 0;
  const uint8_t* key = GetKeyFileKey();
  if (key == nullptr) return EINVAL;
  std::vector<uint8_t> env(static_cast<size_t>(len) / 4 * 3);
  size_t envLen = 0;
  if (!Base64Decode(encodedData, static_cast<size_t>(len), env.data(), env.size(), &envLen)) {
    return EINVAL;
  }
  return Decrypt(key, KeySizeInBytes, env.data(), static_cast<int>(envLen), outBuf, outBufLen,
                 decodedLength);
}

// ---- Loading ----

int TicketAndKeyStore::SetTicketAndKeyFile(Security* /*security*/, const char* ticketAndKeyFile,
                                           bool newClusterAdded) {
  return LoadTicketFile(this, ticketAndKeyFile, newClusterAdded, false);
}

int KeyStore::SetKeyFile(Security* /*security*/, int keyType, const char* keyFile) {
  if (keyFile == nullptr) return EINVAL;
  FILE* f = nullptr;
  int rc = OpenPlain(keyFile, &f);
  if (rc != 0) {
    SecLog(kSecLogDebug, "Failed to open ticket and key file %s, err %s (%u)\n", keyFile,
           std::strerror(rc), static_cast<unsigned>(rc));
    return rc;
  }
  rc = LoadKeyStream(this, f, keyFile, keyType);
  std::fclose(f);
  return rc;
}

int LoadTicketAndKeyStream(TicketAndKeyStore* store, FILE* f, const char* name,
                           bool newClusterAdded) {
  return LoadTicketStream(store, f, name, newClusterAdded);
}

int LoadKeyStream(KeyStore* store, FILE* f, const char* keyFile, int keyType) {
  FileLine line;
  std::vector<uint8_t> buf(kKeyEntryMax);
  int rc = 0;
  while (ReadFileLine(f, kKeyLineMax, &line)) {
    size_t pos = 0;
    std::string text;
    if (!NextToken(line.text, &pos, &text)) {
      if (!line.hadNewline) continue;  // a last line of blanks
      text.clear();                    // an empty line is the key line: an empty key
    } else if (text[0] == '#') {
      continue;
    } else if (line.tooLong) {
      SecLog(kSecLogError, "TicketAndKey file %s line too big\n", keyFile);
      rc = E2BIG;
      break;
    }
    const int textLen = static_cast<int>(text.size());
    if (Security::GetDecodedLengthForKeyFileData(text.data(), textLen) >
        static_cast<int>(kKeyEntryMax)) {
      SecLog(kSecLogError, "TicketAndKey file %s line too big\n", keyFile);
      rc = E2BIG;
      break;
    }
    int decoded = 0;
    int drc = Security::DecodeDataFromKeyFile(text.data(), textLen, buf.data(),
                                              static_cast<int>(buf.size()), &decoded);
    if (drc != 0) {
      SecLog(kSecLogError, "Failed to parse (decode phase) the KeyFile entry for file %s err %u\n",
             keyFile, static_cast<unsigned>(drc));
      rc = EBADF;
      break;
    }
    Key key;
    bool parsed = key.ParsePartialFromArray(buf.data(), decoded) && key.IsInitialized();
    WipeBytes(&buf, static_cast<size_t>(decoded));
    if (!parsed) {
      WipeKey(&key);
      SecLog(kSecLogError,
             "Failed to parse (parse protobuf phase) the KeyFile entry for file %s err %u\n",
             keyFile, 0u);
      rc = EBADF;
      break;
    }
    store->SetKey(keyType, &key);
    WipeKey(&key);
    break;  // the rest of the file is not read
  }
  return rc;
}

int Security::EnsureTicketsLoaded(size_t pathLimit) {
  if (isTicketSet_) return 0;
  const std::string path = GetUserTicketFileLocation();
  if (path.size() >= pathLimit) return ENAMETOOLONG;
  int rc = LoadTicketFile(&ticketAndKeyStore_, path.c_str(), false, true);
  if (rc == 0) isTicketSet_ = true;
  return rc;
}

}  // namespace velk::fs
