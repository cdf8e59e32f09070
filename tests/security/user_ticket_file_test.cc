// The user ticket file, loaded by the first ticket lookup: its location, the retry
// after a failed load, and the refusal of files another user could have planted.
// Its own program: the lookups depend on the process-wide "tickets set" flag.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "security/security.h"
#include "testutil/security.h"

namespace velk::fs {
namespace {

using testutil::TempDir;
using testutil::WriteFile;

std::string TicketFileText(const char* cluster) {
  std::string key(32, 'S');
  TicketAndKey tk;
  const uint32_t gid = 5;
  EXPECT_EQ(Security::GenerateTicketAndKeyUsingServerKey(
                ServerKey, reinterpret_cast<const uint8_t*>(key.data()), 32, "u", 1, 4321, &gid, 1,
                Security::MAX_EXPIRY_TIME, 0, false, &tk),
            0);
  std::string bytes = tk.SerializeAsString();
  std::string enc(
      static_cast<size_t>(Security::GetEncodedLengthForKeyFileData(static_cast<int>(bytes.size()))),
      '\0');
  int len;
  EXPECT_EQ(Security::EncodeDataForWritingToKeyFile(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                    static_cast<int>(bytes.size()), enc.data(),
                                                    static_cast<int>(enc.size()), &len),
            0);
  return std::string(cluster) + " " + enc + "\n";
}

TEST(UserTicketFileTest, DefaultLocation) {
  unsetenv("VELK_TICKETFILE_LOCATION");
  EXPECT_EQ(Security::GetSecurityInstance()->GetUserTicketFileLocation(),
            "/tmp/velkticket_" + std::to_string(geteuid()));
}

TEST(UserTicketFileTest, RefusesUnsafeFilesAndRetriesUntilLoaded) {
  Security* sec = Security::GetSecurityInstance();
  TempDir dir;
  const std::string path = dir.File("ticket");
  setenv("VELK_TICKETFILE_LOCATION", path.c_str(), 1);
  TicketAndKey tk;
  // Missing: 2, and tried again at the next lookup.
  EXPECT_EQ(sec->GetTicketAndKeyForCluster(ServerKey, "c1", &tk), ENOENT);

  WriteFile(path, TicketFileText("c1"));
  for (mode_t unsafe : {0666, 0620, 0602}) {  // others or the group can write it
    chmod(path.c_str(), unsafe);
    EXPECT_EQ(sec->GetTicketAndKeyForCluster(ServerKey, "c1", &tk), ENOENT) << std::oct << unsafe;
  }
  chmod(path.c_str(), 0600);

  // A symbolic link to a sound file is not followed.
  const std::string link = dir.File("link");
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  setenv("VELK_TICKETFILE_LOCATION", link.c_str(), 1);
  EXPECT_EQ(sec->GetTicketAndKeyForCluster(ServerKey, "c1", &tk), ENOENT);
  setenv("VELK_TICKETFILE_LOCATION", path.c_str(), 1);

  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), 12345, 12345), 0);  // another user's file
    EXPECT_EQ(sec->GetTicketAndKeyForCluster(ServerKey, "c1", &tk), ENOENT);
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
  }

  // A FIFO planted in its place must not block the lookup.
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  setenv("VELK_TICKETFILE_LOCATION", fifo.c_str(), 1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sec->GetTicketAndKeyForCluster(ServerKey, "c1", &tk), ENOENT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  // A path too long for the lookup by index is refused like a missing file.
  const std::string longPath = "/tmp/" + std::string(300, 'x');
  setenv("VELK_TICKETFILE_LOCATION", longPath.c_str(), 1);
  char name[64];
  EXPECT_EQ(sec->GetTicketAndKeyEntry(ServerKey, 0, name, sizeof name, &tk), ENOENT);

  setenv("VELK_TICKETFILE_LOCATION", path.c_str(), 1);
  ASSERT_EQ(sec->GetTicketAndKeyForCluster(ServerKey, "c1", &tk), 0);
  EXPECT_EQ(tk.usercreds().uid(), 4321u);
  ASSERT_EQ(sec->GetTicketAndKeyEntry(ServerKey, 0, name, sizeof name, &tk), 0);
  EXPECT_STREQ(name, "c1");
  EXPECT_EQ(sec->GetTicketAndKeyForCluster(ServerKey, "c2", &tk), ENOENT);

  // Once loaded, the file is not read again.
  WriteFile(path, TicketFileText("c2"));
  EXPECT_EQ(sec->GetTicketAndKeyForCluster(ServerKey, "c2", &tk), ENOENT);
  unsetenv("VELK_TICKETFILE_LOCATION");
}

}  // namespace
}  // namespace velk::fs
