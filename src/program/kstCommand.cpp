/*
 * Runs a console program's output and remote commands. Command-line switches choose the IO mode
 * and whether a WebSocket log server starts. Output lines go to a replaceable sink, the console by
 * default, and are also broadcast to that server's clients while it runs. Text and binary messages
 * from those clients are read into one lazily created JSON document and passed to DoProcessJSON,
 * which here only raises. FOutputLock guards the sink and the server pointer, and FCommandLock
 * guards the document and its processing.
 */
#include "program/kstCommand.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/kstBase_Exceptions.h"
#include "base/kstWebSocket_Helpers.h"
#include "server/kstWebSocket_Server.h"

namespace kst {

namespace {

inline constexpr char kOn[] = "ON";
inline constexpr char kOff[] = "OFF";

bool IsSwitchArgument(const std::string& Arg) {
  // A leading '/' also counts, so an argument such as "/tmp/x" is read as a switch and is never
  // taken as the value of the switch before it.
  return !Arg.empty() && (Arg[0] == '-' || Arg[0] == '/');
}

inline constexpr char kReplacementCharacter[] = "\xEF\xBF\xBD";

}  // namespace

std::string EscapeEventText(std::string_view Text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(Text.size());
  size_t i = 0;
  while (i < Text.size()) {
    const auto c = static_cast<uint8_t>(Text[i]);
    switch (c) {
      case '"':
        result += "\\\"";
        break;
      case '\\':
        result += "\\\\";
        break;
      case '\n':
        result += "\\n";
        break;
      case '\r':
        result += "\\r";
        break;
      case '\t':
        result += "\\t";
        break;
      case '\b':
        result += "\\b";
        break;
      case '\f':
        result += "\\f";
        break;
      default:
        if (c < 0x20) {
          result += "\\u00";
          result += kHex[c >> 4];
          result += kHex[c & 0x0F];
        } else if (c < 0x80) {
          result += static_cast<char>(c);
        } else if (const size_t length = UTF8SequenceLength(Text, i); length > 0) {
          result.append(Text.substr(i, length));
          i += length;
          continue;
        } else {
          result += kReplacementCharacter;
        }
    }
    ++i;
  }
  return result;
}

bool IsIPv6Address(const std::string& IP) { return IP.find(':') != std::string::npos; }

void ConsoleWriteLine(const std::string& Line) {
  static std::mutex lock;
  const std::string text = Line + '\n';
  std::lock_guard<std::mutex> guard(lock);
  // errno is cleared so the error reported comes from this write; clearerr resets stdout's error
  // flag so that a later line is tried afresh.
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (!written || std::fflush(stdout) != 0) {
    const int error = errno;
    std::clearerr(stdout);
    throw TkstIOError(kConsoleWriteFailed + std::string(std::strerror(error)));
  }
}

bool FindCmdLineSwitch(const std::vector<std::string>& Args, const std::string& Name,
                       std::string* Value) {
  // Value is cleared first, so a switch found without a value, or not found, leaves it empty; the
  // first matching argument wins.
  if (Value) Value->clear();
  for (size_t i = 0; i < Args.size(); ++i) {
    const std::string& arg = Args[i];
    if (!IsSwitchArgument(arg)) continue;
    const size_t colon = arg.find(':');
    // The name runs from after the prefix to the colon: "-port:8080" has colon 5, name "port" and
    // value "8080"; "-port 8080" takes the next argument unless it starts like a switch.
    const std::string name = arg.substr(1, colon == std::string::npos ? colon : colon - 1);
    if (!SameText(name, Name)) continue;
    if (Value) {
      if (colon != std::string::npos)
        *Value = arg.substr(colon + 1);
      else if (i + 1 < Args.size() && !IsSwitchArgument(Args[i + 1]))
        *Value = Args[i + 1];
    }
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// TkstCommandLog

TkstCommandLog::TkstCommandLog() : FOutput(ConsoleWriteLine) {}

TkstCommandLog::~TkstCommandLog() {
  // The log server is destroyed first, then the document that JSON() registered is dropped from
  // the factory's list.
  DestroyLogServer();
  if (FJSON) ReleaseJSONDocument(FJSON);
}

// Compared after ASCII upper-casing, so "on", "On" and "ON" all match; any other text is neither
// on nor off.
bool TkstCommandLog::IsOff(const std::string& Text) const { return UpperCaseAscii(Text) == kOff; }

bool TkstCommandLog::IsOn(const std::string& Text) const { return UpperCaseAscii(Text) == kOn; }

void TkstCommandLog::SetOutput(TkstOutputSink Sink) {
  TkstLock guard(FOutputLock);
  // A null sink falls back to the console, so FOutput is never empty and WriteLine and DoOutput
  // call it unchecked.
  FOutput = Sink ? std::move(Sink) : TkstOutputSink(ConsoleWriteLine);
}

void TkstCommandLog::WriteLine(const std::string& Text) {
  TkstLock guard(FOutputLock);
  FOutput(Text);
}

void TkstCommandLog::DoOutput(const std::string& Text) {
  TkstLock guard(FOutputLock);
  FOutput(Text);
  // Broadcast runs under FOutputLock, which DestroyLogServer also takes before it takes the server
  // out, so the server is not destroyed during a broadcast.
  if (FServer) FServer->Broadcast(Text);
}

std::shared_ptr<IkstJSON> TkstCommandLog::JSON() {
  TkstLock guard(FCommandLock);
  // Made on first use through the factory, which keeps it until the destructor releases it.
  if (!FJSON) FJSON = CreateJSONDocument();
  return FJSON;
}

void TkstCommandLog::DoJSON(const std::string& Text) {
  TkstLock guard(FCommandLock);
  // Read never raises, so a malformed message still reaches DoProcessJSON with the members read
  // before the fault; messages from different connections are processed one at a time.
  JSON()->Read(Text);
  DoProcessJSON();
}

void TkstCommandLog::DoProcessJSON() { throw TkstAbstractError(kAbstractDoProcessJSON); }

void TkstCommandLog::DoHelp() {
  for (const char* line : {kUsageTCPServer, kUsageParameters, kUsageServer, kUsageServerPort,
                           kUsageServerIPPort, kUsageEPOLL, kUsageEPOLLThreads, "", ""})
    WriteLine(line);
}

void TkstCommandLog::GetParamValue(TkstVariant& Result, const std::string& Name,
                                   const std::shared_ptr<IkstObjectJSON>& Parent) {
  try {
    // Without Parent the name is looked up at the document's top level; a missing member leaves
    // Result unchanged.
    const auto member = Parent ? Parent->Node(Name) : JSON()->Node(Name);
    // Value gives an object's text, and an array's text in brackets.
    if (member) Result = member->Value();
  } catch (const std::exception&) {
    // This is an empty text, not an empty variant, so AsString gives "" but AsInteger and AsFloat
    // raise TkstConvertError.
    Result = TkstVariant(std::string());
  }
}

void TkstCommandLog::Initialize(const std::vector<std::string>& Args) {
  std::string value;
  FEPOLL = FindCmdLineSwitch(Args, kSwitchEPOLL);
  if (FindCmdLineSwitch(Args, kSwitchThreads, &value) && !value.empty()) {
    const int threads = StrToInt(value);
    // A thread count is accepted only from 0 to kMaxEPOLLThreads; an empty value keeps
    // FEPOLLThreads.
    if (threads < 0 || threads > kMaxEPOLLThreads)
      throw TkstConvertError(FormatText(kInvalidThreads, {value}));
    FEPOLLThreads = threads;
  }
  // Without the server switch the IO settings are only stored and the address switches are
  // ignored.
  if (!FindCmdLineSwitch(Args, kSwitchServer)) return;
  std::string ip = kDefaultServerIP;
  std::string port = kDefaultServerPort;
  if (FindCmdLineSwitch(Args, kSwitchServerIP, &value) && !value.empty()) ip = value;
  if (FindCmdLineSwitch(Args, kSwitchServerPort, &value) && !value.empty()) port = value;
  StartLogServer(ip, port);
}

// ---------------------------------------------------------------------------
// Log server

TkstWebSocketHTTPServer& TkstCommandLog::Server() {
  TkstLock guard(FOutputLock);
  if (FServer) return *FServer;
  auto server = std::make_unique<TkstWebSocketHTTPServer>();
  server->SetNotifyEvents(neNoSync);
  server->Options.WriteTimeOut = kLogServerWriteTimeOut;
  server->SetMaxConnections(ConsoleMaxConnections());
  // The server passes its own connection objects, so the casts below hold.
  const auto own = [](TkstTCPConnection_Base* C) {
    // dynamic_cast gives null for a connection of another type; each handler below accepts a null
    // connection.
    return dynamic_cast<TkstWSConnectionServer*>(C);
  };
  server->OnTCPConnect = [this](TkstWSConnectionServer* C, bool& Accept) {
    DoLogServerConnect(C, Accept);
  };
  server->OnDisconnect = [this, own](TkstTCPConnection_Base* C, int Code) {
    DoLogServerDisconnect(own(C), Code);
  };
  server->OnError = [this, own](TkstTCPConnection_Base* C, const std::string& Error) {
    DoLogServerError(own(C), Error);
  };
  server->OnException = [this, own](TkstTCPConnection_Base* C, const std::exception& E) {
    DoLogServerException(own(C), &E);
  };
  server->OnUnknownProtocol = [this](TkstWSConnectionServer* C, bool& Accept) {
    DoLogServerUnknownProtocol(C, Accept);
  };
  server->OnMessage = [this, own](TkstTCPConnection_Base* C, const std::string& Text) {
    DoLogServerMessage(own(C), Text);
  };
  server->OnBinary = [this, own](TkstTCPConnection_Base* C, TkstMemoryStream& Data) {
    DoLogServerBinary(own(C), Data);
  };
  // Published only after every handler is set, so DoOutput, which uses the same lock, sees either
  // no server or a finished one.
  FServer = std::move(server);
  return *FServer;
}

TkstWebSocketHTTPServer* TkstCommandLog::LogServer() {
  TkstLock guard(FOutputLock);
  return FServer.get();
}

void TkstCommandLog::StartLogServer(const std::string& IP, const std::string& Port) {
  // A port that is not a number is reported before anything is made.
  // The listening line names the port asked for, so one that does not fit a
  // port is refused rather than wrapped round.
  const uint16_t port = PortNumber(StrToInt(Port), Port);
  TkstWebSocketHTTPServer& server = Server();
  ApplyIOMode(server);
  // For kAllAddresses no binding is added and only SetPort applies; any other address is bound as
  // IPv6 when it contains a colon, else as IPv4.
  if (IP != kAllAddresses) server.Bindings().Add(IP, port, IsIPv6Address(IP) ? ipV6 : ipV4);
  server.SetPort(port);
  server.SetActive(true);
  DoOutput(FormatText(kLogServerListening, {IP, Port}));
}

void TkstCommandLog::ApplyIOMode(TkstWebSocketHTTPServer& Server) const {
  Server.IOHandlerOptions.IOHandlerType = FEPOLL ? iohEPOLL : iohDefault;
  Server.IOHandlerOptions.EPOLLThreads = FEPOLLThreads;
}

void TkstCommandLog::DestroyLogServer() {
  std::unique_ptr<TkstWebSocketHTTPServer> server;
  {
    // From here on lines are no longer broadcast.
    TkstLock guard(FOutputLock);
    server = std::move(FServer);
  }
  // Outside the output lock: its connection threads may be printing.
  server.reset();
}

void TkstCommandLog::DoLogServerConnect(TkstWSConnectionServer* Connection, bool& /*Accept*/) {
  // A null connection is logged with the anonymous text; Accept is left as the server passed it.
  WriteLine(Connection ? FormatText(kLogClientConnected, {Connection->Guid(), Connection->IP()})
                       : std::string(kLogClientConnectedAnonymous));
}

void TkstCommandLog::DoLogServerDisconnect(TkstWSConnectionServer* Connection, int /*Code*/) {
  WriteLine(Connection ? FormatText(kLogClientDisconnected, {Connection->Guid(), Connection->IP()})
                       : std::string(kLogClientDisconnectedAnonymous));
}

void TkstCommandLog::DoLogServerError(TkstWSConnectionServer* /*Connection*/,
                                      const std::string& Error) {
  WriteLine(Error);
}

void TkstCommandLog::DoLogServerException(TkstWSConnectionServer* /*Connection*/,
                                          const std::exception* E) {
  if (!E) return;
  const auto* own = dynamic_cast<const TkstException*>(E);
  // A TkstException gives its Message(), any other exception its what().
  WriteLine(own ? own->Message() : std::string(E->what()));
}

void TkstCommandLog::DoLogServerMessage(TkstWSConnectionServer* /*Connection*/,
                                        const std::string& Text) {
  DoJSON(Text);
}

void TkstCommandLog::DoLogServerBinary(TkstWSConnectionServer* /*Connection*/,
                                       TkstMemoryStream& Data) {
  Data.SetPosition(0);
  DoJSON(Data.AsString());
}

void TkstCommandLog::DoLogServerUnknownProtocol(TkstWSConnectionServer* Connection, bool& Accept) {
  // A connection with an unknown protocol is accepted and switched to plain TCP transport.
  Accept = true;
  if (Connection) Connection->SetTransport(trpTCP);
}

int ConsoleMaxConnections() {
  constexpr rlim_t kReserve = 64;       // the program's own files, listeners, timers
  constexpr rlim_t kPerConnection = 2;  // the socket and its wake descriptor
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return kMaxConsoleConnections;
  // A limit of 1024 gives (1024 - 64) / 2 = 480, capped at kMaxConsoleConnections. A limit of 66
  // or less still allows one connection, and a failed or unlimited query gives the cap.
  if (limit.rlim_cur <= kReserve + kPerConnection) return 1;
  const rlim_t fit = (limit.rlim_cur - kReserve) / kPerConnection;
  return static_cast<int>(std::min<rlim_t>(fit, kMaxConsoleConnections));
}

}  // namespace kst
