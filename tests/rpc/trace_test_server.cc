// A process whose endpoint exports the trace program over its trace object GT;
// prints "PORT n" and serves until its standard input closes.
#include <unistd.h>

#include <cstdio>

#include "common/trace.h"
#include "rpc/rpcthr.h"
#include "rpc/server.h"
#include "rpc/trace_program.h"

using namespace velk::fs;

int main() {
  GT.Initialize(GTraceSingleThread::kDefaultSize, GTraceMode::DEFAULT, true, nullptr, 1024);
  GT.Gtrace(FileId::CommonTraceProgram, 1, Module::Client, TraceLevel::Err, 7,
            "trace server started, pid %d", static_cast<uint64_t>(getpid()));
  RpcServer::SetListenAddress(0x7F000001);
  int port = RpcThr::Initialize(0, nullptr, 1);
  if (port <= 0) return 1;
  RpcThr::ExportProgram(new GTraceProgram());
  std::printf("PORT %d\n", port);
  std::fflush(stdout);
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
  _exit(0);
}
