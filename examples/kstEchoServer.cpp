// kstEchoServer: a WebSocket echo server on the server component, set up for
// conformance testing. Every text message goes back as text, every binary
// message as binary.
//
//   kstEchoServer [-port N] [-host ADDR] [-deflate] [-fragment N] [-cert FILE -key FILE]
//
// -fragment N sends each echo in frames of at most N bytes.
//
// Switches start with "-" or "/" and match in any letter case; a value
// follows a ":" in the same argument or is the next argument. The program
// prints one line once it listens and ends cleanly on SIGINT or SIGTERM.

#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "base/kstWebSocket_Helpers.h"
#include "server/kstWebSocket_Server.h"

namespace {

using namespace kst;

inline constexpr char kSwitchPort[] = "port";
inline constexpr char kSwitchHost[] = "host";
inline constexpr char kSwitchDeflate[] = "deflate";
inline constexpr char kSwitchFragment[] = "fragment";
inline constexpr char kSwitchCert[] = "cert";
inline constexpr char kSwitchKey[] = "key";
inline constexpr char kDefaultPort[] = "9001";
inline constexpr char kAllAddresses[] = "*";

inline constexpr char kListening[] = "kstEchoServer listening on %s:%u\n";
inline constexpr char kUsage[] =
    "usage: kstEchoServer [-port N] [-host ADDR] [-deflate] [-fragment N] [-cert FILE -key FILE]\n";
inline constexpr char kBadPort[] = "kstEchoServer: invalid port \"%s\"\n";
inline constexpr char kBadFragment[] = "kstEchoServer: invalid fragment size \"%s\"\n";
inline constexpr char kCertAndKey[] = "kstEchoServer: -cert and -key go together\n";
inline constexpr char kFailed[] = "kstEchoServer: %s: %s\n";

// A write to a client that stops reading gives up after this long.
constexpr int kWriteTimeOutMs = 60000;

bool IsSwitch(const std::string& Arg) { return Arg.size() > 1 && (Arg[0] == '-' || Arg[0] == '/'); }

std::string SwitchName(const std::string& Arg) {
  const size_t colon = Arg.find(':');
  return Arg.substr(1, colon == std::string::npos ? std::string::npos : colon - 1);
}

bool KnownSwitch(const std::string& Name) {
  for (const char* known :
       {kSwitchPort, kSwitchHost, kSwitchDeflate, kSwitchFragment, kSwitchCert, kSwitchKey})
    if (SameText(Name, known)) return true;
  return false;
}

// Whether switch Name is given; its value goes to Value (empty without one).
// The next argument is a value unless it is one of this program's switches,
// so absolute paths such as /etc/ssl/cert.pem work after -cert.
bool FindSwitch(const std::vector<std::string>& Args, const char* Name, std::string* Value) {
  if (Value) Value->clear();
  for (size_t i = 0; i < Args.size(); ++i) {
    if (!IsSwitch(Args[i]) || !SameText(SwitchName(Args[i]), Name)) continue;
    if (Value) {
      const size_t colon = Args[i].find(':');
      if (colon != std::string::npos)
        *Value = Args[i].substr(colon + 1);
      else if (i + 1 < Args.size() &&
               !(IsSwitch(Args[i + 1]) && KnownSwitch(SwitchName(Args[i + 1]))))
        *Value = Args[i + 1];
    }
    return true;
  }
  return false;
}

// A decimal number from 0 to Max.
bool ParseNumber(const std::string& Text, unsigned long Max, unsigned long& Value) {
  if (Text.empty() || Text.size() > 9) return false;
  Value = 0;
  for (const char c : Text) {
    if (c < '0' || c > '9') return false;
    Value = Value * 10 + static_cast<unsigned long>(c - '0');
  }
  return Value <= Max;
}

bool ParsePort(const std::string& Text, uint16_t& Port) {
  unsigned long value = 0;
  if (!ParseNumber(Text, 65535, value)) return false;
  Port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string portText = kDefaultPort;
  std::string host;
  std::string cert;
  std::string key;
  std::string value;
  if (FindSwitch(args, kSwitchPort, &value)) portText = value;
  FindSwitch(args, kSwitchHost, &host);
  const bool deflate = FindSwitch(args, kSwitchDeflate, nullptr);
  unsigned long fragment = 0;
  if (FindSwitch(args, kSwitchFragment, &value) &&
      !ParseNumber(value, std::numeric_limits<int>::max(), fragment)) {
    std::fprintf(stderr, kBadFragment, value.c_str());
    std::fputs(kUsage, stderr);
    return 2;
  }
  FindSwitch(args, kSwitchCert, &cert);
  FindSwitch(args, kSwitchKey, &key);
  uint16_t port = 0;
  if (!ParsePort(portText, port)) {
    std::fprintf(stderr, kBadPort, portText.c_str());
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (cert.empty() != key.empty()) {
    std::fputs(kCertAndKey, stderr);
    std::fputs(kUsage, stderr);
    return 2;
  }

  // The signals are taken by sigwait below; every thread the server starts
  // inherits the mask, so none of them is interrupted by them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  TkstWebSocketHTTPServer server;
  server.SetNotifyEvents(neNoSync);
  server.Options.ValidateUTF8 = true;
  // Fragments are joined and delivered as one message; messages may be as
  // large as a frame allows (2 GiB - 1).
  server.Options.FragmentedMessages = frgOnlyBuffer;
  // Protocol errors are answered with a close frame before the drop.
  server.Options.CleanDisconnect = true;
  server.Options.WriteTimeOut = kWriteTimeOutMs;
  // Test and benchmark clients connect by the hundred at once: the default
  // backlog of 15 would drop their SYNs and stall them for seconds.
  server.SetListenQueue(SOMAXCONN);
  if (deflate) {
    server.Extensions().PerMessage_Deflate().SetEnabled(true);
    server.Extensions().DeflateFrame().SetEnabled(true);
  }
  const int size = static_cast<int>(fragment);
  server.OnMessage = [size](TkstTCPConnection_Base* Connection, const std::string& Text) {
    static_cast<TkstWSConnectionServer*>(Connection)->WriteData(Text, size);
  };
  server.OnBinary = [size](TkstTCPConnection_Base* Connection, TkstMemoryStream& Data) {
    static_cast<TkstWSConnectionServer*>(Connection)->WriteData(Data, size);
  };

  try {
    if (!cert.empty()) {
      server.SSLOptions().CertFile = cert;
      server.SSLOptions().KeyFile = key;
      server.SetSSL(true);
    }
    if (host.empty() || host == kAllAddresses) {
      server.SetPort(port);
    } else {
      server.Bindings().Add(host, port, host.find(':') != std::string::npos ? ipV6 : ipV4);
    }
    server.SetActive(true);
  } catch (const std::exception& E) {
    const auto* library = dynamic_cast<const TkstException*>(&E);
    std::fprintf(stderr, kFailed, library ? library->ClassName() : "error", E.what());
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
