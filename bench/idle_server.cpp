// A server on the TCP runtime that echoes what it receives and otherwise
// idles: the subject of idle_connections.py.
//
//   kst_idle_server [port]     (0 or none: the kernel picks one)
//
// Prints "PORT <n>" once listening. Each line on standard input is answered
// with "CONNECTIONS <live connections>"; end of input stops the server.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "transport/kstTCP_Server.h"

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  kst::TkstTCPServer server;
  server.Bindings().Add("127.0.0.1", static_cast<uint16_t>(port), kst::ipV4);
  server.SetListenQueue(4096);
  server.OnExecute = [](kst::TkstTCPContext& Context) {
    kst::TkstTCPIOHandler& io = Context.Connection().IOHandler();
    if (io.CheckForDataOnSource(kst::kTCPInfiniteTimeout) || !io.InputBufferIsEmpty()) {
      kst::TkstBytes data;
      io.ReadBytes(data, -1);
      io.Write(data);
    }
  };
  try {
    server.SetActive(true);
  } catch (const kst::TkstException& E) {
    std::fprintf(stderr, "%s: %s\n", E.ClassName(), E.what());
    return 1;
  }
  std::printf("PORT %u\n", server.Bindings()[0].Port());
  std::fflush(stdout);
  char line[256];
  while (std::fgets(line, sizeof line, stdin)) {
    std::printf("CONNECTIONS %zu\n", server.Contexts().Count());
    std::fflush(stdout);
  }
  server.SetActive(false);
  return 0;
}
