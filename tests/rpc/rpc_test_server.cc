// RPC test server (tests only): an endpoint on loopback with the echo program
// 9100 and its fault switches, served by dispatch threads. Prints "PORT <n>" on
// standard output once listening (on the port given as first argument, or any;
// on 127.0.0.1, or the address given as second argument), and exits when its
// standard input closes.
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "rpc/rpcthr.h"
#include "tests/rpc/echo.pb.h"

using namespace velk::fs;

namespace {
// Serves two protocols from one process: the echo program on dispatch threads at the first port,
// and two ONC programs on the RPC thread at a second one. A request enters through a program's
// RequestArrived, which must give its call context back once, by a reply, a rejection or a
// release. The echo handlers may block, so they wait on stack objects; the ONC handlers go on
// through callbacks and keep their state on the heap until the last callback deletes it. main
// exports the programs before it prints the ports, so a client that waits for that line finds them
// in place.
constexpr uint32_t kEchoProgram = 9100;

struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  static void Done(void* arg, int) {
    auto* w = static_cast<Waiter*>(arg);
    std::lock_guard<std::mutex> g(w->m);
    w->done = true;
    // Notified with the mutex held: Wait cannot return, and its caller cannot destroy this stack
    // object, before notify_one is finished with cv.
    w->cv.notify_one();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return done; });
  }
};

class EchoProgram : public RpcProgram {
 public:
  EchoProgram() : RpcProgram(kEchoProgram) {}
  void RequestArrived(RpcBinding* b, RpcCallContext* ctx, uint16_t proc, uint32_t len,
                      void* msg) override {
    test::EchoRequest req;
    // A partial parse accepts a request that lacks required fields; bytes that do not decode are
    // rejected.
    if (!req.ParsePartialFromArray(msg, static_cast<int>(len))) {
      RpcThr::RejectCall(b, ctx);
      return;
    }
    uint32_t dataLen = RpcBinding::GetGetdataLen(ctx);
    switch (proc) {
      case test::EchoProc:
        break;
      case test::ReplyCloseProc: {
        // The reply and the end of the stream reach the client together.
        test::EchoResponse resp;
        resp.set_status(0);
        resp.set_payload(req.payload());
        Waiter w;
        RpcWorkArea wa;
        // SendReply gives ctx up, so the close needs a context of its own. The fields that
        // identify the connection are copied before the reply goes out, as ctx must not be read
        // afterwards.
        RpcCallContext* keep = RpcCallContext::Allocate(-1);
        keep->conn = ctx->conn;
        keep->myConnId = ctx->myConnId;
        keep->bindingEpoch = ctx->bindingEpoch;
        RpcThr::SendReply(b, ctx, &resp, 0, nullptr);
        b->CloseIncomingConnection(keep, Waiter::Done, &w, &wa);
        // The close uses w, wa and keep until Done runs, so this scope may not end, nor keep be
        // freed, before that.
        w.Wait();
        keep->Free();
        return;
      }
      case test::DropProc:
        RpcThr::ReleaseRequest(b, ctx);
        return;
      case test::CloseProc: {
        Waiter w;
        RpcWorkArea wa;
        b->CloseIncomingConnection(ctx, Waiter::Done, &w, &wa);
        w.Wait();
        // Unlike the case above, ctx itself carries the close, so it is released only after the
        // close has completed.
        RpcThr::ReleaseRequest(b, ctx);
        return;
      }
      case test::RejectProc:
        RpcThr::RejectCall(b, ctx);
        return;
      case test::ExitProc:
        // Ends the process at once, without destructors or exit handlers; a parent that waits for
        // it sees status 3.
        _exit(3);
      default:
        RpcThr::RejectCall(b, ctx);
        return;
    }
    std::vector<uint8_t> data(dataLen);
    int err = 0;
    if (dataLen > 0) {
      // Read in pieces of 8 KiB to exercise several buffers.
      std::vector<iovec> iov;
      // The last piece takes what is left: 20000 bytes give 8192, 8192 and 3616.
      for (uint32_t off = 0; off < dataLen; off += 8192) {
        iov.push_back({data.data() + off, dataLen - off < 8192 ? dataLen - off : 8192});
      }
      // A failed read does not reject the call; the error travels to the client as the reply's
      // status.
      err = RpcThr::GetData(b, ctx, static_cast<int>(iov.size()), iov.data());
    }
    if (req.delayms() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(req.delayms()));
    test::EchoResponse resp;
    resp.set_status(err);
    resp.set_payload(req.payload());
    resp.set_requestdatalen(dataLen);
    uint32_t x = 0;
    for (uint8_t c : data) x ^= c;
    resp.set_requestdataxor(x);
    std::vector<uint8_t> out;
    if (req.echodata()) {
      out = data;
    } else if (req.replydatalen() > 0) {
      out.resize(req.replydatalen());
      // A pattern the client can compute for itself: 3, 10, 17 and so on, cut to one byte, so
      // index 36 gives 255 and index 37 gives 6.
      for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    iovec o{out.data(), out.size()};
    RpcThr::SendReply(b, ctx, &resp, out.empty() ? 0 : 1, &o);
  }
};
// ONC echo program: answers each call with an accepted reply whose results are
// the call's arguments. Runs on the RPC thread.
class OncEcho : public RpcProgram {
 public:
  static constexpr uint32_t kProgram = 200100;
  OncEcho() : RpcProgram(kProgram) {}
  // Holds the bytes, the vector entry that points at them and the work area together, since all
  // three must outlive RequestArrived. Sent deletes it, whether the send succeeded or not.
  struct Reply {
    std::vector<uint8_t> bytes;
    iovec iov{};
    RpcWorkArea wa;
  };
  static void Sent(void* arg, int) { delete static_cast<Reply*>(arg); }
  // Reads a big-endian word, whatever the host's order or the pointer's alignment: 00 03 0D A4 is
  // 200100.
  static uint32_t Word(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  }
  static void Put(std::vector<uint8_t>* v, uint32_t w) {
    for (int s = 24; s >= 0; s -= 8) v->push_back(static_cast<uint8_t>(w >> s));
  }
  void RequestArrived(RpcBinding* b, RpcCallContext* ctx, uint16_t, uint32_t len,
                      void* msg) override {
    const auto* m = static_cast<const uint8_t*>(msg);
    // The six fixed words of an ONC call, from the xid to the procedure, come before the
    // credential and the verifier.
    size_t off = 24;
    for (int auth = 0; auth < 2 && off + 8 <= len; auth++) {
      // Each of the two has a flavor word, a length word and a body padded to four bytes: a length
      // of 5 moves off by 8 + 8 = 16.
      off += 8 + ((Word(m + off + 4) + 3) & ~3u);
    }
    // With a short message or a length that runs past its end, the results are empty instead of a
    // range that ends before it starts.
    if (off > len) off = len;
    auto* r = new Reply();
    Put(&r->bytes, 0);  // record mark, below
    Put(&r->bytes, Word(m));
    for (uint32_t w : {1u, 0u, 0u, 0u, 0u}) Put(&r->bytes, w);
    r->bytes.insert(r->bytes.end(), m + off, m + len);
    // The top bit marks the last fragment and the rest is the length without the mark itself: 8
    // bytes of arguments make 36 bytes in all and the mark 0x80000020.
    uint32_t mark = 0x80000000u | static_cast<uint32_t>(r->bytes.size() - 4);
    for (int i = 0; i < 4; i++) r->bytes[i] = static_cast<uint8_t>(mark >> (24 - 8 * i));
    // Set only once bytes has its final size, because growing the vector could move its storage.
    r->iov = {r->bytes.data(), r->bytes.size()};
    b->SendONCReply(ctx, -1, nullptr, 1, &r->iov, Sent, r, &r->wa);
  }
};
// NFSv3 WRITE stand-in (the one ONC call whose record may exceed one read):
// reads the record's remaining bytes as data and answers with their length
// and XOR.
class OncNfsWrite : public RpcProgram {
 public:
  OncNfsWrite() : RpcProgram(100003) {}
  // State of one call between RequestArrived and DataRead. The reply is a separate allocation
  // because it lives on until Sent, after the Call is deleted.
  struct Call {
    RpcBinding* b;
    RpcCallContext* ctx;
    uint32_t xid;
    std::vector<uint8_t> data;
    iovec in{};
    RpcWorkArea readWA;
    OncEcho::Reply* reply = new OncEcho::Reply();
  };
  static void DataRead(void* arg, int err) {
    auto* c = static_cast<Call*>(arg);
    uint32_t x = 0;
    for (uint8_t v : c->data) x ^= v;
    OncEcho::Reply* r = c->reply;
    // The first word keeps the place of the record mark. Ten words make 40 bytes, so the mark
    // becomes 0x80000024.
    for (uint32_t w : {0u, c->xid, 1u, 0u, 0u, 0u, 0u, static_cast<uint32_t>(err),
                       static_cast<uint32_t>(c->data.size()), x}) {
      OncEcho::Put(&r->bytes, w);
    }
    uint32_t mark = 0x80000000u | static_cast<uint32_t>(r->bytes.size() - 4);
    for (int i = 0; i < 4; i++) r->bytes[i] = static_cast<uint8_t>(mark >> (24 - 8 * i));
    r->iov = {r->bytes.data(), r->bytes.size()};
    RpcBinding* b = c->b;
    RpcCallContext* ctx = c->ctx;
    delete c;
    b->SendONCReply(ctx, -1, nullptr, 1, &r->iov, OncEcho::Sent, r, &r->wa);
  }
  void RequestArrived(RpcBinding* b, RpcCallContext* ctx, uint16_t, uint32_t, void* msg) override {
    auto* c = new Call();
    c->b = b;
    c->ctx = ctx;
    c->xid = OncEcho::Word(static_cast<const uint8_t*>(msg));
    c->data.resize(RpcBinding::GetGetdataLen(ctx));
    c->in = {c->data.data(), c->data.size()};
    // The handler runs on the RPC thread, so it starts the read and returns instead of waiting.
    // DataRead deletes c, which must not be touched after this call.
    b->GetData(ctx, 1, &c->in, DataRead, c, &c->readWA);
  }
};
}  // namespace

int main(int argc, char** argv) {
  uint32_t addr = 0x7F000001;
  if (argc > 2) {
    in_addr a{};
    if (inet_pton(AF_INET, argv[2], &a) != 1) {
      std::fprintf(stderr, "bad listen address %s\n", argv[2]);
      return 1;
    }
    addr = ntohl(a.s_addr);
  }
  RpcServer::SetListenAddress(addr);
  int threads = 16;
  if (const char* t = std::getenv("VELK_TEST_SERVER_THREADS")) threads = std::atoi(t);
  int want = argc > 1 ? std::atoi(argv[1]) : 0;
  int port = RpcThr::Initialize(static_cast<uint16_t>(want), nullptr, threads);
  if (port <= 0) {
    std::fprintf(stderr, "listen failed: %d\n", port);
    return 1;
  }
  RpcThr::ExportProgram(new EchoProgram());
  RpcServer* server = g_Server.load();
  server->ExportProgram(new OncEcho(), GlobalDispatch::CpuQ_Rpc);
  server->ExportProgram(new OncNfsWrite(), GlobalDispatch::CpuQ_Rpc);
  int onc = server->Listen(0, true, 0);
  std::printf("PORT %d ONC %d\n", port, onc);
  // Output to a pipe is buffered, so without the flush a parent that waits for the line would
  // block.
  std::fflush(stdout);
  char buf[64];
  // Input is discarded; the loop ends at end of file or on a read error, so the server does not
  // outlive a parent that held the other end of the pipe.
  while (read(0, buf, sizeof buf) > 0) {
  }
  _exit(0);
}
