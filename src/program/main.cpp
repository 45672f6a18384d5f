// kstWebSocketServer: prints the banner, reads the switches, then runs one
// JSON command per line of standard input until EXIT, end of input, SIGINT or
// SIGTERM. Any error of the system's own kinds is printed as one line and
// ends the program with status 0.

#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "base/kstBase_Exceptions.h"
#include "base/kstVersion.h"
#include "base/kstWebSocket_Helpers.h"
#include "program/kstConsole.h"
#include "program/kstWSServer.h"

namespace {

inline constexpr char kBannerAuthor[] = "kstWebSocketServer - WebSocket and HTTP server";
inline constexpr char kBannerVersion[] = "version " KST_PROGRAM_VERSION;
inline constexpr char kBannerNotice[] = "   Console server for WebSocket clients";
inline constexpr char kBannerEmail[] = "   Email : kst@example.org";
inline constexpr char kBannerWeb[] = "   Web : https://example.org/kst";

inline constexpr char kLineExit[] = "EXIT";
inline constexpr char kLineHelp[] = "HELP";

void Run(const std::vector<std::string>& Args) {
  using namespace kst;
  // First, while this is the only thread: every later thread inherits the
  // blocked stop signals, so they reach the console loop only.
  TkstConsoleInput input(STDIN_FILENO);

  for (const char* line : {kBannerAuthor, kBannerVersion, kBannerNotice, kBannerEmail, kBannerWeb})
    ConsoleWriteLine(line);

  auto commands = std::make_unique<TkstCommandLog_WSServer>();
  commands->Initialize(Args);

  std::string line;
  while (input.ReadLine(line) == crLine) {
    const std::string upper = UpperCaseAscii(line);
    if (upper == kLineExit) break;
    if (upper == kLineHelp)
      commands->DoHelp();
    else
      commands->DoJSON(line);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A closed output pipe must surface as a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const kst::TkstException& e) {
    try {
      kst::ConsoleWriteLine(std::string(e.ClassName()) + ": " + e.Message());
    } catch (const kst::TkstException&) {
      // The console itself is gone; nothing is left to report to.
    }
  }
  return 0;
}
