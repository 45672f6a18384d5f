// kstBalancer: a load-balancer node. Servers link to it on
// /kst@load_balancer_client and report their bindings and clients; it
// relays each broadcast to every linked server (the sender included) and
// each write to the server that holds the target GUID.
//
//   kstBalancer [-port N] [-host ADDR]
//
// Switches start with "-" and match in any letter case; a value follows a
// ":" in the same argument or is the next argument. The program prints one
// line once it listens and ends cleanly on SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "balancing/kstWebSocket_LoadBalancer_Node.h"
#include "base/kstWebSocket_Helpers.h"

namespace {

using namespace kst;

inline constexpr char kSwitchPort[] = "port";
inline constexpr char kSwitchHost[] = "host";
inline constexpr char kDefaultPort[] = "9100";
inline constexpr char kAllAddresses[] = "*";
inline constexpr char kListening[] = "kstBalancer listening on %s:%u\n";
inline constexpr char kUsage[] = "usage: kstBalancer [-port N] [-host ADDR]\n";
inline constexpr char kBadPort[] = "kstBalancer: invalid port \"%s\"\n";
inline constexpr char kFailed[] = "kstBalancer: %s\n";

// The value of switch Name ("-name:value" or "-name value"); false when absent.
bool FindSwitch(const std::vector<std::string>& Args, const char* Name, std::string& Value) {
  for (size_t i = 0; i < Args.size(); ++i) {
    const std::string& arg = Args[i];
    if (arg.size() < 2 || arg[0] != '-') continue;
    const size_t colon = arg.find(':');
    if (!SameText(arg.substr(1, colon == std::string::npos ? std::string::npos : colon - 1), Name))
      continue;
    if (colon != std::string::npos)
      Value = arg.substr(colon + 1);
    else if (i + 1 < Args.size())
      Value = Args[i + 1];
    else
      Value.clear();
    return true;
  }
  return false;
}

bool ParsePort(const std::string& Text, uint16_t& Port) {
  if (Text.empty() || Text.size() > 5) return false;
  unsigned value = 0;
  for (const char c : Text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  Port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string portText = kDefaultPort;
  std::string host;
  FindSwitch(args, kSwitchPort, portText);
  FindSwitch(args, kSwitchHost, host);
  uint16_t port = 0;
  if (!ParsePort(portText, port)) {
    std::fprintf(stderr, kBadPort, portText.c_str());
    std::fputs(kUsage, stderr);
    return 2;
  }

  // Taken by sigwait below; the node's threads inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  TkstWSLoadBalancerNode node;
  TkstWebSocketHTTPServer& server = node.Server();
  server.SetNotifyEvents(neNoSync);
  try {
    if (host.empty() || host == kAllAddresses)
      server.SetPort(port);
    else
      server.Bindings().Add(host, port, host.find(':') != std::string::npos ? ipV6 : ipV4);
    server.SetActive(true);
  } catch (const std::exception& E) {
    std::fprintf(stderr, kFailed, E.what());
    return 1;
  }
  const uint16_t bound = server.Bindings().Count() > 0 ? server.Bindings()[0].Port() : port;
  std::printf(kListening, host.empty() ? kAllAddresses : host.c_str(), bound);
  std::fflush(stdout);

  int received = 0;
  while (sigwait(&stopSignals, &received) != 0) {
  }
  server.SetActive(false);
  return 0;
}
