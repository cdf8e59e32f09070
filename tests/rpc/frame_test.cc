// The frame a binding builds, byte by byte, with the header and body decoded by
// protoc (independent of our code), plain and with the secure layout.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "proto/rpcadminserver.pb.h"
#include "proto/security.pb.h"
#include "rpc/binding.h"
#include "rpc/frame_security.h"
#include "testutil/protoc.h"

using namespace velk::fs;

namespace {

// The tests let FormatMsg build a frame into a work area, send nothing, and check the bytes at
// offsets worked out by hand. A plain frame is a 4-byte length, a 2-byte header length, a 3-byte
// message length and two XOR bytes, then header, message and data, so the header starts at 11. The
// secure layout puts a flag byte and a 3-byte ticket length after the frame length, and the ticket
// itself at 15. Flatten joins the output list, and protoc or Python decodes the pieces.
uint32_t BE32(const uint8_t* p) { return (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
uint32_t BE16(const uint8_t* p) { return (p[0] << 8) | p[1]; }
// Message and ticket lengths are little-endian, unlike the other lengths: bytes 0A 00 00 mean 10,
// where big-endian reading would give 655360.
uint32_t LE24(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16); }

// The same address gives the same binding, so each test uses an IP of its own; otherwise the
// secure flag and ticket set in one test would show up in another.
RpcBinding* Binding(uint32_t ip, uint16_t port) {
  return RpcBinding::GetBindingTo(1, &ip, port, 0, 0, false, nullptr, ServerKey, true, false);
}

// Joins the buffers in list order, as a gathering write would put them on the wire.
std::string Flatten(const RpcWorkArea& wa) {
  std::string s;
  for (int i = 0; i < wa.outIovLen; i++) {
    s.append(static_cast<const char*>(wa.outIov[i].iov_base), wa.outIov[i].iov_len);
  }
  return s;
}

TEST(Frame, PlainRequestWithBodyAndData) {
  RpcBinding::RpcSlabInit();
  RpcBinding* b = Binding(0x0A000001, 5660);
  QueryBindingsResponse body;
  body.set_status(3);
  body.add_connections()->set_ip(0x01020304);
  std::string data(4096, 'd');
  iovec iov{data.data(), data.size()};
  RpcWorkArea wa;
  int n = b->FormatMsg(&wa, true, true, false, true, nullptr, 3001, 2, 77, 9, 5, 3, &body, 1, &iov,
                       nullptr);
  const std::string frame = Flatten(wa);
  ASSERT_EQ(n, static_cast<int>(frame.size()));
  const auto* p = reinterpret_cast<const uint8_t*>(frame.data());
  uint32_t hdrLen = BE16(p + 4), msgLen = LE24(p + 6);
  // The frame length leaves out its own 4 bytes; the 7 is 2 + 3 for the two lengths plus the two
  // XOR bytes.
  EXPECT_EQ(BE32(p), 7 + hdrLen + msgLen + 4096);
  EXPECT_EQ(static_cast<size_t>(msgLen), body.ByteSizeLong());
  EXPECT_EQ(wa.outIovLen, 2);  // prefix buffer, then the data as it is
  EXPECT_EQ(wa.outIov[0].iov_len, 4 + 7 + hdrLen + msgLen);
  // The pointer is compared, not the content: data is not copied, so the caller's buffer must stay
  // valid until the frame has been written.
  EXPECT_EQ(wa.outIov[1].iov_base, data.data());
  EXPECT_FALSE(wa.mustFreeMsg_);
  EXPECT_EQ(p[9], ComputeXor(p + 11, static_cast<int>(hdrLen)));
  EXPECT_EQ(p[10], ComputeXor(p + 11 + hdrLen, static_cast<int>(msgLen)));
  bool ok = false;
  std::string hdrText = velk::testutil::RunProtoc("--decode=velk.fs.RpcHeader", "rpcheader.proto",
                                                  frame.substr(11, hdrLen), &ok);
  ASSERT_TRUE(ok) << hdrText;
  // Program and procedure share one field: (3001 << 16) | 2 = 196673538. Call id 77, epoch 9,
  // sequence 5 and connection id 3 come from the numbers that follow them in the call.
  EXPECT_EQ(hdrText,
            "version: 1\nepoch: 9\nprogram_proc: 196673538\nsequence: 5\ncallid: 77\n"
            "request: true\ndoNotTimeout: true\nconnid: 3\n");
  std::string bodyText =
      velk::testutil::RunProtoc("--decode=velk.fs.QueryBindingsResponse", "rpcadminserver.proto",
                                frame.substr(11 + hdrLen, msgLen), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(bodyText, "status: 3\nconnections {\n  ip: 16909060\n}\n");
  EXPECT_EQ(frame.substr(11 + hdrLen + msgLen), data);
}

TEST(Frame, SingleBufferWithoutBodyIsTheMessage) {
  RpcBinding* b = Binding(0x0A000002, 5660);
  char buf[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  iovec iov{buf, sizeof buf};
  RpcWorkArea wa;
  b->FormatMsg(&wa, false, false, false, false, nullptr, 28, 1, 1, 2, 3, 4, nullptr, 1, &iov,
               nullptr);
  const std::string frame = Flatten(wa);
  const auto* p = reinterpret_cast<const uint8_t*>(frame.data());
  uint32_t hdrLen = BE16(p + 4);
  // Without a body the only buffer takes the message's place, so its 10 bytes count as message
  // length and are covered by the XOR, here 1 ^ 2 ^ ... ^ 10 = 11.
  EXPECT_EQ(LE24(p + 6), 10u);
  EXPECT_EQ(p[10], ComputeXor(reinterpret_cast<uint8_t*>(buf), 10));
  EXPECT_EQ(BE32(p), 7 + hdrLen + 10);
  // Two buffers: an empty message and plain data.
  iovec two[2] = {{buf, 4}, {buf + 4, 6}};
  RpcWorkArea wa2;
  b->FormatMsg(&wa2, false, false, false, false, nullptr, 28, 1, 1, 2, 3, 4, nullptr, 2, two,
               nullptr);
  const auto* q = static_cast<const uint8_t*>(wa2.outIov[0].iov_base);
  // The same 10 bytes in two buffers count only in the frame length; the message is empty and its
  // XOR is 0.
  EXPECT_EQ(LE24(q + 6), 0u);
  EXPECT_EQ(q[10], 0);
  EXPECT_EQ(BE32(q), 7 + BE16(q + 4) + 10);
}

TEST(Frame, ManyDataBuffersUseHeapListsAndBigBodiesAreRefused) {
  RpcBinding* b = Binding(0x0A000003, 5660);
  char c = 'x';
  iovec iov[33];
  // All entries share one byte, since only their number matters here.
  for (auto& v : iov) v = {&c, 1};
  RpcTraceRequest body;
  RpcWorkArea wa;
  b->FormatMsg(&wa, true, false, false, true, nullptr, 1, 1, 1, 1, 1, 1, &body, 32, iov, nullptr);
  // 32 data buffers still fit in the work area's own list; the 33rd makes it switch to the heap.
  EXPECT_FALSE(wa.mustFreeIovs_);
  b->FormatMsg(&wa, true, false, false, true, nullptr, 1, 1, 1, 1, 1, 1, &body, 33, iov, nullptr);
  EXPECT_TRUE(wa.mustFreeIovs_);
  EXPECT_EQ(Flatten(wa).size(), static_cast<size_t>(wa.lenToXmit));
  // A body of 16,777,214 bytes passes, 16,777,215 does not (tag, 4-byte length, bytes).
  Key big;
  // The 16777209 key bytes lie between 2^21 and 2^28, so their length takes a 4-byte varint; with
  // the tag that makes the 5 subtracted here.
  big.set_key(std::string(16777214 - 5, 'k'));
  ASSERT_EQ(big.ByteSizeLong(), 16777214u);
  EXPECT_GT(b->FormatMsg(&wa, true, false, false, true, nullptr, 1, 1, 1, 1, 1, 1, &big, 0, nullptr,
                         nullptr),
            0);
  EXPECT_TRUE(wa.mustFreeMsg_);
  // 16777215 is 2^24 - 1, which three bytes could still hold, yet the limit is one below it.
  big.mutable_key()->push_back('k');
  EXPECT_EQ(b->FormatMsg(&wa, true, false, false, true, nullptr, 1, 1, 1, 1, 1, 1, &big, 0, nullptr,
                         nullptr),
            -7);
}

// Opens an envelope with python3-cryptography's AES-GCM (16-byte IV, tag at
// the end), independent of our code.
std::string OpenWithPython(const std::string& key, const std::string& env) {
  // mkstemp writes the final name into this array, so it cannot be a string literal.
  char path[] = "/tmp/velk-env-XXXXXX";
  int fd = mkstemp(path);
  // Key and envelope share one file; the script splits them after 32 bytes and then takes the
  // first 16 bytes of the envelope as IV.
  std::string all = key + env;
  EXPECT_EQ(write(fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
  close(fd);
  const char* py = std::getenv("VELK_PYTHON");
  std::string cmd = std::string(py != nullptr ? py : "/usr/bin/python3") +
                    " -c \"import sys\nfrom cryptography.hazmat.primitives.ciphers.aead import "
                    "AESGCM\nd=open(sys.argv[1],'rb').read()\nk,e=d[:32],d[32:]\n"
                    "sys.stdout.buffer.write(AESGCM(k).decrypt(e[:16],e[16:],None))\" " +
                    path;
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Decryption raises an exception when the tag does not match, so a wrong key or a changed byte
  // already shows here as a non-zero exit status.
  EXPECT_EQ(pclose(p), 0);
  unlink(path);
  return out;
}

TEST(Frame, SecureLayoutCarriesTicketAndEnvelopes) {
  RpcBinding* b = Binding(0x0A000004, 5660);
  // The flag and the ticket are set directly on the binding, so the secure layout is built without
  // any exchange with a peer.
  b->secure_ = 1;
  auto* tk = new TicketAndKey();
  tk->set_encryptedticket(std::string(120, 't'));
  std::string key(32, '\0');
  for (int i = 0; i < 32; i++) key[i] = static_cast<char>(i * 5 + 1);
  tk->mutable_userkey()->set_key(key);
  b->ticketAndKeyToUse_ = tk;
  RpcTraceRequest body;
  body.set_level(5);
  std::string data(4096, 'd');
  iovec iov{data.data(), data.size()};
  RpcWorkArea wa;
  wa.encryptMsg_ = true;
  int n = b->FormatMsg(&wa, true, false, false, true, &tk->userkey(), 3001, 1, 1, 2, 1, 1, &body, 1,
                       &iov, nullptr);
  ASSERT_GT(n, 0);
  const std::string frame = Flatten(wa);
  const auto* p = reinterpret_cast<const uint8_t*>(frame.data());
  EXPECT_EQ(p[4], 1);            // encrypted
  EXPECT_EQ(LE24(p + 5), 120u);  // ticket length, 24 bits
  // The flag and ticket length push the plain layout's fields back by 4: header length from 4 to
  // 8, message length from 6 to 10, XOR bytes from 9 and 10 to 13 and 14.
  uint32_t hdrLen = BE16(p + 8), msgLen = LE24(p + 10);
  // An envelope is 32 bytes longer than its content: 16 for the IV and 16 for the tag.
  EXPECT_EQ(msgLen, body.ByteSizeLong() + 32);
  // Both XOR bytes stay 0 in this layout; the tags of the envelopes detect changes instead.
  EXPECT_EQ(p[13], 0);
  EXPECT_EQ(p[14], 0);
  EXPECT_EQ(BE32(p), 11 + 120 + hdrLen + msgLen + 4096);
  EXPECT_EQ(frame.substr(15, 120), std::string(120, 't'));
  EXPECT_EQ(frame.substr(15 + 120 + hdrLen + msgLen), data);  // data stay plain
  // The ticket ends at 15 + 120 = 135, where the header's envelope begins.
  std::string hdrPlain = OpenWithPython(key, frame.substr(135, hdrLen));
  bool ok = false;
  std::string text =
      velk::testutil::RunProtoc("--decode=velk.fs.RpcHeader", "rpcheader.proto", hdrPlain, &ok);
  EXPECT_TRUE(ok) << text;
  EXPECT_NE(text.find("program_proc: 196673537"), std::string::npos) << text;
  std::string msgPlain = OpenWithPython(key, frame.substr(135 + hdrLen, msgLen));
  EXPECT_EQ(msgPlain, body.SerializeAsString());
  // A second request on the connection carries no ticket.
  RpcWorkArea wa2;
  wa2.encryptMsg_ = true;
  b->FormatMsg(&wa2, true, false, false, false, &tk->userkey(), 3001, 1, 2, 2, 2, 1, &body, 0,
               nullptr, nullptr);
  EXPECT_EQ(LE24(static_cast<const uint8_t*>(wa2.outIov[0].iov_base) + 5), 0u);
  // The message length field counts the envelope: a body whose envelope does
  // not fit in 24 bits is refused, one byte less passes.
  Key big;
  big.set_key(std::string(16777182 - 5, 'k'));
  ASSERT_EQ(big.ByteSizeLong(), 16777182u);
  RpcWorkArea wa3;
  wa3.encryptMsg_ = true;
  ASSERT_GT(b->FormatMsg(&wa3, true, false, false, false, &tk->userkey(), 3001, 1, 3, 2, 3, 1, &big,
                         0, nullptr, nullptr),
            0);
  // 16777182 + 32 = 16777214, the same largest value as for a plain message.
  EXPECT_EQ(LE24(static_cast<const uint8_t*>(wa3.outIov[0].iov_base) + 10), 16777214u);
  big.mutable_key()->push_back('k');
  EXPECT_EQ(b->FormatMsg(&wa3, true, false, false, false, &tk->userkey(), 3001, 1, 3, 2, 3, 1, &big,
                         0, nullptr, nullptr),
            -7);
  // The binding is not freed here, so it must let go of the ticket before the delete or it would
  // keep a dangling pointer.
  b->ticketAndKeyToUse_ = nullptr;
  delete tk;
}

}  // namespace
