// An echo server on the installed library: echo [port], until standard input ends.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/kstWebSocket_Server.h"

int main(int argc, char** argv) {
  kst::TkstWebSocketHTTPServer server;
  server.Bindings().Add("127.0.0.1", argc > 1 ? std::atoi(argv[1]) : 9001);
  server.OnMessage = [](kst::TkstTCPConnection_Base* Client, const std::string& Text) {
    static_cast<kst::TkstWSConnectionServer*>(Client)->WriteData(Text);
  };
  server.SetActive(true);
  std::puts("listening");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
}
