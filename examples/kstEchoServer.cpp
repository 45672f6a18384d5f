// kstEchoServer: a WebSocket echo server on the server component, set up for
// conformance testing. Every text message goes back as text, every binary
// message as binary.
//
//   kstEchoServer [-port N] [-host ADDR] [-deflate] [-fragment N] [-cert FILE -key FILE]
//                 [-auth-user NAME=PASSWORD ...] [-jwt-secret TEXT] [-jwt-key PEMFILE]
//                 [-auth-allow-nonauth] [-auth-close-code N]
//                 [-html] [-sse] [-flash] [-root DIR] [-upload DIR] [-log [FILE]]
//                 [-forward URL] [-watchdog SECONDS] [-balancer HOST:PORT]
//                 [-epoll [-threads N]]
//
// -html serves the demonstration page /kstWebSockets.html (and the client
// script, served always); -sse and -flash switch the fallbacks for browsers
// without WebSocket on (event streams with XHR posts, the Flash policy);
// -root serves files below DIR; -upload saves the files of multipart posts
// in DIR; -log prints each connect, message and disconnect, and with a FILE
// also writes the traffic log there; -forward passes every plain HTTP
// request on to URL ("http://host:port"); -watchdog checks at that interval
// that the server listens and answers a WebSocket client, and restarts it
// when not. -balancer links the server to a load-balancer node (its bindings
// reported); a text message starting with "#broadcast:" is then broadcast
// (through the balancer, to every client of every linked server) instead of
// echoed. Without -balancer it is broadcast to this server's clients.
// With -auth-user (repeatable) clients must authenticate: by URL
// (/kst/auth/url/NAME/PASSWORD), by a session id from
// /kst/req/auth/session/NAME/PASSWORD, or by HTTP Basic; plain HTTP requests
// need Basic credentials. -jwt-secret (HS256/384/512) and -jwt-key (an RSA
// or EC public key in PEM) accept bearer tokens and make plain HTTP requests
// need one. -auth-allow-nonauth lets unauthenticated clients in;
// -auth-close-code closes them with that code right after their handshake
// instead of refusing it. With authentication on, each connection and each
// error is printed as a line.
//
// -fragment N sends each echo in frames of at most N bytes.
//
// -epoll serves each upgraded WebSocket connection on an event loop instead
// of a thread of its own; -threads N sets how many event loops there are
// (0, the default: one per core; at most 1024).
//
// Switches start with "-" or "/" and match in any letter case; a value
// follows a ":" in the same argument or is the next argument. The program
// prints one line once it listens and ends cleanly on SIGINT or SIGTERM.

#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "balancing/kstWebSocket_LoadBalancer_Server.h"
#include "base/kstBase_Helpers.h"
#include "base/kstWebSocket_Helpers.h"
#include "client/kstWebSocket_Client.h"
#include "server/kstWebSocket_Server.h"

namespace {

using namespace kst;

inline constexpr char kSwitchPort[] = "port";
inline constexpr char kSwitchHost[] = "host";
inline constexpr char kSwitchDeflate[] = "deflate";
inline constexpr char kSwitchFragment[] = "fragment";
inline constexpr char kSwitchCert[] = "cert";
inline constexpr char kSwitchKey[] = "key";
inline constexpr char kSwitchAuthUser[] = "auth-user";
inline constexpr char kSwitchJWTSecret[] = "jwt-secret";
inline constexpr char kSwitchJWTKey[] = "jwt-key";
inline constexpr char kSwitchAllowNonAuth[] = "auth-allow-nonauth";
inline constexpr char kSwitchCloseCode[] = "auth-close-code";
inline constexpr char kSwitchHTML[] = "html";
inline constexpr char kSwitchSSE[] = "sse";
inline constexpr char kSwitchFlash[] = "flash";
inline constexpr char kSwitchRoot[] = "root";
inline constexpr char kSwitchUpload[] = "upload";
inline constexpr char kSwitchLog[] = "log";
inline constexpr char kSwitchForward[] = "forward";
inline constexpr char kSwitchWatchDog[] = "watchdog";
inline constexpr char kSwitchBalancer[] = "balancer";
inline constexpr char kSwitchEPOLL[] = "epoll";
inline constexpr char kSwitchThreads[] = "threads";
inline constexpr char kBroadcastPrefix[] = "#broadcast:";
inline constexpr char kBadBalancer[] = "kstEchoServer: -balancer wants HOST:PORT, not \"%s\"\n";
inline constexpr char kBalancerLine[] = "kstEchoServer balancer %s\n";
inline constexpr char kLogForwarded[] = "kstEchoServer forwarded %s %d error=%s\n";
inline constexpr char kDefaultPort[] = "9001";
inline constexpr char kAllAddresses[] = "*";

inline constexpr char kListening[] = "kstEchoServer listening on %s:%u\n";
inline constexpr char kUsage[] =
    "usage: kstEchoServer [-port N] [-host ADDR] [-deflate] [-fragment N]\n"
    "                     [-cert FILE -key FILE]\n"
    "                     [-auth-user NAME=PASSWORD ...] [-jwt-secret TEXT] [-jwt-key PEMFILE]\n"
    "                     [-auth-allow-nonauth] [-auth-close-code N]\n"
    "                     [-html] [-sse] [-flash] [-root DIR] [-upload DIR] [-log [FILE]]\n"
    "                     [-forward URL] [-watchdog SECONDS] [-balancer HOST:PORT]\n"
    "                     [-epoll [-threads N]]\n";
inline constexpr char kBadPort[] = "kstEchoServer: invalid port \"%s\"\n";
inline constexpr char kBadFragment[] = "kstEchoServer: invalid fragment size \"%s\"\n";
inline constexpr char kCertAndKey[] = "kstEchoServer: -cert and -key go together\n";
inline constexpr char kFailed[] = "kstEchoServer: %s: %s\n";
inline constexpr char kBadUser[] = "kstEchoServer: -auth-user wants NAME=PASSWORD, not \"%s\"\n";
inline constexpr char kBadKeyFile[] = "kstEchoServer: cannot read the key file \"%s\"\n";
inline constexpr char kBadCloseCode[] = "kstEchoServer: invalid close code \"%s\"\n";
inline constexpr char kBadInterval[] = "kstEchoServer: invalid interval \"%s\"\n";
inline constexpr char kBadThreads[] = "kstEchoServer: invalid number of threads \"%s\"\n";
inline constexpr char kConnectedLine[] = "kstEchoServer connected %s authenticated=%d user=%s\n";
inline constexpr char kErrorLine[] = "kstEchoServer error: %s\n";
inline constexpr char kPrintConnected[] = "kstEchoServer connect %s transport=%d\n";
inline constexpr char kLogMessage[] = "kstEchoServer message %s %s\n";
inline constexpr char kPrintDisconnected[] = "kstEchoServer disconnect %s\n";
inline constexpr char kLogUpload[] = "kstEchoServer upload %s\n";
// Uploads to -upload may be this large.
constexpr int64_t kMaxUploadSize = 4LL * 1024 * 1024 * 1024;

// Most event-loop threads -threads takes.
constexpr unsigned long kMaxEPOLLThreads = 1024;

// A write to a client that stops reading gives up after this long.
constexpr int kWriteTimeOutMs = 60000;

bool IsSwitch(const std::string& Arg) { return Arg.size() > 1 && (Arg[0] == '-' || Arg[0] == '/'); }

std::string SwitchName(const std::string& Arg) {
  const size_t colon = Arg.find(':');
  return Arg.substr(1, colon == std::string::npos ? std::string::npos : colon - 1);
}

bool KnownSwitch(const std::string& Name) {
  for (const char* known :
       {kSwitchPort,      kSwitchHost,     kSwitchDeflate,   kSwitchFragment, kSwitchCert,
        kSwitchKey,       kSwitchAuthUser, kSwitchJWTSecret, kSwitchJWTKey,   kSwitchAllowNonAuth,
        kSwitchCloseCode, kSwitchHTML,     kSwitchSSE,       kSwitchFlash,    kSwitchRoot,
        kSwitchUpload,    kSwitchLog,      kSwitchForward,   kSwitchWatchDog, kSwitchBalancer,
        kSwitchEPOLL,     kSwitchThreads})
    if (SameText(Name, known)) return true;
  return false;
}

// The values of every use of switch Name, in order (empty for a use without
// one). The next argument is a value unless it is one of this program's
// switches, so absolute paths such as /etc/ssl/cert.pem work after -cert.
std::vector<std::string> SwitchValues(const std::vector<std::string>& Args, const char* Name) {
  std::vector<std::string> values;
  for (size_t i = 0; i < Args.size(); ++i) {
    if (!IsSwitch(Args[i]) || !SameText(SwitchName(Args[i]), Name)) continue;
    std::string value;
    const size_t colon = Args[i].find(':');
    if (colon != std::string::npos)
      value = Args[i].substr(colon + 1);
    else if (i + 1 < Args.size() &&
             !(IsSwitch(Args[i + 1]) && KnownSwitch(SwitchName(Args[i + 1]))))
      value = Args[i + 1];
    values.push_back(std::move(value));
  }
  return values;
}

// Whether switch Name is given; its first value goes to Value.
bool FindSwitch(const std::vector<std::string>& Args, const char* Name, std::string* Value) {
  const std::vector<std::string> values = SwitchValues(Args, Name);
  if (Value) *Value = values.empty() ? std::string() : values.front();
  return !values.empty();
}

bool ReadLines(const std::string& Path, std::vector<std::string>& Lines) {
  std::ifstream file(Path);
  if (!file) return false;
  for (std::string line; std::getline(file, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Lines.push_back(line);
  }
  return !Lines.empty();
}

// Lines printed from connection threads stay whole.
std::mutex gOutputLock;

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
  const std::vector<std::string> users = SwitchValues(args, kSwitchAuthUser);
  for (const auto& user : users) {
    if (user.find('=') == std::string::npos || user.front() == '=') {
      std::fprintf(stderr, kBadUser, user.c_str());
      return 2;
    }
  }
  std::string jwtSecret;
  std::string jwtKeyFile;
  const bool jwtHS = FindSwitch(args, kSwitchJWTSecret, &jwtSecret);
  const bool jwtKey = FindSwitch(args, kSwitchJWTKey, &jwtKeyFile);
  std::vector<std::string> jwtKeyLines;
  if (jwtKey && !ReadLines(jwtKeyFile, jwtKeyLines)) {
    std::fprintf(stderr, kBadKeyFile, jwtKeyFile.c_str());
    return 2;
  }
  const bool allowNonAuth = FindSwitch(args, kSwitchAllowNonAuth, nullptr);
  std::string closeCodeText;
  int closeCode = 0;
  if (FindSwitch(args, kSwitchCloseCode, &closeCodeText)) {
    uint16_t code = 0;
    if (!ParsePort(closeCodeText, code) || code < 1000 || code > 4999) {
      std::fprintf(stderr, kBadCloseCode, closeCodeText.c_str());
      return 2;
    }
    closeCode = code;
  }
  const bool authentication = !users.empty() || jwtHS || jwtKey;
  std::string root;
  std::string upload;
  FindSwitch(args, kSwitchRoot, &root);
  FindSwitch(args, kSwitchUpload, &upload);
  std::string logFile;
  const bool log = FindSwitch(args, kSwitchLog, &logFile);
  std::string balancer;
  FindSwitch(args, kSwitchBalancer, &balancer);
  std::string balancerHost;
  uint16_t balancerPort = 0;
  if (!balancer.empty()) {
    const size_t colon = balancer.rfind(':');
    if (colon == std::string::npos || colon == 0 ||
        !ParsePort(balancer.substr(colon + 1), balancerPort)) {
      std::fprintf(stderr, kBadBalancer, balancer.c_str());
      return 2;
    }
    balancerHost = balancer.substr(0, colon);
  }
  std::string forward;
  FindSwitch(args, kSwitchForward, &forward);
  std::string watchDogText;
  uint16_t watchDog = 0;
  if (FindSwitch(args, kSwitchWatchDog, &watchDogText) &&
      (!ParsePort(watchDogText, watchDog) || watchDog == 0)) {
    std::fprintf(stderr, kBadInterval, watchDogText.c_str());
    return 2;
  }
  const bool epoll = FindSwitch(args, kSwitchEPOLL, nullptr);
  unsigned long epollThreads = 0;
  if (FindSwitch(args, kSwitchThreads, &value) &&
      !ParseNumber(value, kMaxEPOLLThreads, epollThreads)) {
    std::fprintf(stderr, kBadThreads, value.c_str());
    std::fputs(kUsage, stderr);
    return 2;
  }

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
  if (epoll) server.IOHandlerOptions.IOHandlerType = iohEPOLL;
  server.IOHandlerOptions.EPOLLThreads = static_cast<int>(epollThreads);
  if (deflate) {
    server.Extensions().PerMessage_Deflate().SetEnabled(true);
    server.Extensions().DeflateFrame().SetEnabled(true);
  }
  if (watchDog > 0) {
    server.WatchDog.Enabled = true;
    server.WatchDog.Interval = watchDog;
    server.WatchDog.Monitor.Enabled = true;
    server.SetMonitorConnector(ClientMonitorConnector());
  }
  server.Options.HTMLFiles = FindSwitch(args, kSwitchHTML, nullptr);
  server.FallBack.ServerSentEvents.Enabled = FindSwitch(args, kSwitchSSE, nullptr);
  server.FallBack.Flash.Enabled = FindSwitch(args, kSwitchFlash, nullptr);
  server.DocumentRoot = root;
  if (!upload.empty()) {
    server.HTTPUploadFiles.StreamType = pstFileStream;
    server.HTTPUploadFiles.SaveDirectory = upload;
    server.HTTPServer().SetMaximumContentLength(kMaxUploadSize);
    server.OnHTTPUploadAfterSaveFile = [](TkstHTTPMultipartFormDataDecoder*,
                                          const std::string& FileName, const std::string&) {
      std::lock_guard<std::mutex> guard(gOutputLock);
      std::printf(kLogUpload, FileName.c_str());
      std::fflush(stdout);
    };
  }
  if (!forward.empty()) {
    server.OnBeforeForwardHTTP = [forward](TkstWSConnectionServer*, TkstHTTPRequestInfo&,
                                           TkstWSForwardHTTP& Forward) {
      Forward.Enabled = true;
      Forward.URL = forward;
    };
    server.OnAfterForwardHTTP = [](TkstWSConnectionServer*, TkstHTTPRequestInfo& Request,
                                   TkstHTTPResponseInfo& Response, const std::exception* Error) {
      std::lock_guard<std::mutex> guard(gOutputLock);
      std::printf(kLogForwarded, Request.URI.c_str(), Response.ResponseNo(), Error ? "yes" : "no");
      std::fflush(stdout);
    };
  }
  const int size = static_cast<int>(fragment);
  server.OnMessage = [log, size, &server](TkstTCPConnection_Base* Connection,
                                          const std::string& Text) {
    if (log) {
      std::lock_guard<std::mutex> guard(gOutputLock);
      std::printf(kLogMessage, Connection->Guid().c_str(), Text.c_str());
      std::fflush(stdout);
    }
    if (Text.rfind(kBroadcastPrefix, 0) == 0) {
      server.Broadcast(Text);
      return;
    }
    static_cast<TkstWSConnectionServer*>(Connection)->WriteData(Text, size);
  };
  if (!logFile.empty()) {
    server.LogFile.Enabled = true;
    server.LogFile.FileName = logFile;
  }
  if (!balancer.empty()) {
    server.LoadBalancer.Enabled = true;
    server.LoadBalancer.Host = balancerHost;
    server.LoadBalancer.Port = balancerPort;
    server.LoadBalancer.AutoRegisterBindings = true;
    server.LoadBalancer.AutoRestart = 1;
    server.LoadBalancer.Guid = NewGuid();
    AttachLoadBalancer(server);
    auto report = [](const std::string& Text) {
      std::lock_guard<std::mutex> guard(gOutputLock);
      std::printf(kBalancerLine, Text.c_str());
      std::fflush(stdout);
    };
    server.OnLoadBalancerConnect = [report](TkstWSServer_Base*) { report("connected"); };
    server.OnLoadBalancerDisconnect = [report](TkstWSServer_Base*) { report("disconnected"); };
  }
  if (log) {
    server.OnConnect = [](TkstTCPConnection_Base* Connection) {
      auto* connection = static_cast<TkstWSConnectionServer*>(Connection);
      std::lock_guard<std::mutex> guard(gOutputLock);
      std::printf(kPrintConnected, connection->Guid().c_str(),
                  static_cast<int>(connection->Transport()));
      std::fflush(stdout);
    };
    server.OnDisconnect = [](TkstTCPConnection_Base* Connection, int) {
      std::lock_guard<std::mutex> guard(gOutputLock);
      std::printf(kPrintDisconnected, Connection->Guid().c_str());
      std::fflush(stdout);
    };
  }
  server.OnBinary = [size](TkstTCPConnection_Base* Connection, TkstMemoryStream& Data) {
    static_cast<TkstWSConnectionServer*>(Connection)->WriteData(Data, size);
  };
  if (authentication) {
    server.Authentication.Enabled = true;
    server.Authentication.AllowNonAuth = allowNonAuth;
    if (!users.empty()) {
      server.Authentication.AuthUsers = users;
      server.Authentication.URL.Enabled = true;
      server.Authentication.Session.Enabled = true;
      server.Authentication.Basic.Enabled = true;
    }
    if (jwtHS || jwtKey) {
      auto jwt = std::make_shared<TkstHTTPComponentServer_JWT>();
      auto& algorithms = jwt->JWTOptions.Algorithms;
      algorithms.HS.Enabled = jwtHS;
      algorithms.HS.Secret = jwtSecret;
      // One key file serves the family of its key; the other family then
      // finds no key of its kind and accepts nothing.
      algorithms.RS.Enabled = jwtKey;
      algorithms.ES.Enabled = jwtKey;
      algorithms.RS.PublicKey = jwtKeyLines;
      algorithms.ES.PublicKey = jwtKeyLines;
      server.Authentication.JWT.JWT = jwt;
    }
    if (closeCode != 0) {
      server.OnAuthentication = [closeCode](TkstWSConnectionServer* Connection, const std::string&,
                                            const std::string&, bool& Authenticated) {
        if (!Authenticated && Connection) Connection->SetAuthenticationCloseCode(closeCode);
      };
    }
    server.OnConnect = [](TkstTCPConnection_Base* Connection) {
      auto* connection = static_cast<TkstWSConnectionServer*>(Connection);
      std::lock_guard<std::mutex> guard(gOutputLock);
      std::printf(kConnectedLine, connection->Guid().c_str(), connection->Authenticated() ? 1 : 0,
                  connection->Authentication().User().c_str());
      std::fflush(stdout);
    };
    server.OnError = [](TkstTCPConnection_Base*, const std::string& Error) {
      std::lock_guard<std::mutex> guard(gOutputLock);
      std::printf(kErrorLine, Error.c_str());
      std::fflush(stdout);
    };
  }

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
