/*
 * Turns commands in the command document into actions on a second WebSocket server, which WSServer
 * creates on first use. Each of that server's events is printed as one formatted line through
 * DoOutput. DoProcessJSON reads the message member and runs at most one command method chosen by
 * name. Commands read their arguments from the params node, or from a node under it named after
 * the option. An SSL switch asked for while the server runs is kept in FPendingSSL and applied by
 * the next start. The destructor stops the log server first, then destroys this server in place.
 */
#include "program/kstWSServer.h"

#include <cstdint>
#include <string_view>

#include "base/kstWebSocket_Helpers.h"
#include "client/kstWebSocket_Client.h"
#include "server/kstWebSocket_Server.h"

namespace kst {

namespace {

// The GUID of a connection, or empty when there is none.
std::string GuidOf(TkstWSConnectionServer* Connection) {
  return Connection ? Connection->Guid() : std::string();
}

// The message of an error as the console prints it.
std::string MessageOf(const std::exception& E) {
  // A TkstException gives its own Message; any other exception gives its what() text.
  const auto* own = dynamic_cast<const TkstException*>(&E);
  return own ? own->Message() : std::string(E.what());
}

}  // namespace

TkstCommandLog_WSServer::TkstCommandLog_WSServer() = default;

TkstCommandLog_WSServer::~TkstCommandLog_WSServer() {
  DestroyLogServer();
  if (FWSServer) {
    // Destroyed in place: a handler still running when destruction begins
    // finishes (the server waits for it) and still finds its server.
    std::default_delete<TkstWebSocketHTTPServer>()(FWSServer.get());
    (void)FWSServer.release();
  }
}

// Created once under FWSServerLock, and every later call returns the same server. Handlers, the
// TLS version, the monitor connector and the connection bound are all set before FWSServer is
// assigned, so no caller ever gets a server that is half set up.
TkstWebSocketHTTPServer& TkstCommandLog_WSServer::WSServer() {
  std::lock_guard<std::mutex> guard(FWSServerLock);
  if (FWSServer) return *FWSServer;
  auto server = std::make_unique<TkstWebSocketHTTPServer>();
  // The server passes its own connection objects, so the casts below hold.
  const auto own = [](TkstTCPConnection_Base* C) {
    return dynamic_cast<TkstWSConnectionServer*>(C);
  };
  server->OnStartup = [this](TkstWSServer_Base* Sender) { DoServerStartup(Sender); };
  server->OnConnect = [this, own](TkstTCPConnection_Base* C) { DoServerConnect(own(C)); };
  server->OnMessage = [this, own](TkstTCPConnection_Base* C, const std::string& Text) {
    DoServerMessage(own(C), Text);
  };
  server->OnError = [this, own](TkstTCPConnection_Base* C, const std::string& Error) {
    DoServerError(own(C), Error);
  };
  server->OnException = [this, own](TkstTCPConnection_Base* C, const std::exception& E) {
    DoServerException(own(C), &E);
  };
  server->OnDisconnect = [this, own](TkstTCPConnection_Base* C, int Code) {
    DoServerDisconnect(own(C), Code);
  };
  server->OnShutdown = [this](TkstWSServer_Base* Sender) { DoServerShutdown(Sender); };
  server->SSLOptions().Version = tls1_2;
  // The watchdog's monitor (when switched on) proves the server answers a
  // WebSocket client.
  server->SetMonitorConnector(ClientMonitorConnector());
  server->SetMaxConnections(ConsoleMaxConnections());
  FWSServer = std::move(server);
  return *FWSServer;
}

// ---------------------------------------------------------------------------
// Events

void TkstCommandLog_WSServer::DoServerStartup(TkstWSServer_Base* /*Sender*/) {
  DoOutput(kEventStartup);
}

void TkstCommandLog_WSServer::DoServerShutdown(TkstWSServer_Base* /*Sender*/) {
  DoOutput(kEventShutdown);
}

void TkstCommandLog_WSServer::DoServerConnect(TkstWSConnectionServer* Connection) {
  // The GUID is escaped so that it fits between quotes in one output line; a missing connection
  // gives an empty GUID.
  DoOutput(FormatText(kEventConnected, {EscapeEventText(GuidOf(Connection))}));
}

void TkstCommandLog_WSServer::DoServerDisconnect(TkstWSConnectionServer* Connection, int Code) {
  // The close code is printed as a plain number and is not escaped.
  DoOutput(
      FormatText(kEventDisconnected, {std::to_string(Code), EscapeEventText(GuidOf(Connection))}));
}

void TkstCommandLog_WSServer::DoServerError(TkstWSConnectionServer* Connection,
                                            const std::string& Error) {
  DoOutput(FormatText(kEventError, {EscapeEventText(Error), EscapeEventText(GuidOf(Connection))}));
}

void TkstCommandLog_WSServer::DoServerException(TkstWSConnectionServer* /*Connection*/,
                                                const std::exception* E) {
  // When there is no exception, nothing is printed, and the connection is never used.
  if (E) DoOutput(FormatText(kEventException, {EscapeEventText(MessageOf(*E))}));
}

void TkstCommandLog_WSServer::DoServerMessage(TkstWSConnectionServer* Connection,
                                              const std::string& Text) {
  std::string_view text = Text;
  // A message that starts with kBroadcastPrefix is sent on to every client without the prefix. The
  // printed line also shows the text without the prefix.
  if (text.starts_with(kBroadcastPrefix)) {
    text.remove_prefix(std::string_view(kBroadcastPrefix).size());
    WSServer().Broadcast(std::string(text));
  }
  DoOutput(FormatText(kEventMessage, {EscapeEventText(text), EscapeEventText(GuidOf(Connection))}));
}

// ---------------------------------------------------------------------------
// Commands

std::shared_ptr<IkstObjectJSON> TkstCommandLog_WSServer::Params() {
  return JSON()->Node(kParamParams);
}

std::shared_ptr<IkstObjectJSON> TkstCommandLog_WSServer::OptionParams(const std::string& Name) {
  const auto params = Params();
  // When there is no params node, this returns none, and GetParamValue then reads the option's
  // members from the document root.
  return params ? params->Node(Name) : nullptr;
}

std::string TkstCommandLog_WSServer::ParamText(const std::string& Name,
                                               const std::shared_ptr<IkstObjectJSON>& Parent) {
  TkstVariant value;
  GetParamValue(value, Name, Parent);
  return value.AsString();
}

// The name is compared case-sensitively with each entry, and the first match runs. A missing or
// unknown message does nothing and raises nothing.
void TkstCommandLog_WSServer::DoProcessJSON() {
  using TCommand = void (TkstCommandLog_WSServer::*)();
  static constexpr struct {
    const char* Name;
    TCommand Run;
  } kCommands[] = {
      {kCommandStop, &TkstCommandLog_WSServer::DoStop},
      {kCommandStart, &TkstCommandLog_WSServer::DoStart},
      {kCommandBroadcast, &TkstCommandLog_WSServer::DoBroadcast},
      {kCommandWrite, &TkstCommandLog_WSServer::DoWrite},
      {kCommandSSL, &TkstCommandLog_WSServer::DoSSL},
      {kCommandHeartBeat, &TkstCommandLog_WSServer::DoHeartBeat},
      {kCommandWatchDog, &TkstCommandLog_WSServer::DoWatchDog},
  };
  TkstVariant message;
  GetParamValue(message, kParamMessage);
  const std::string name = message.AsString();
  for (const auto& command : kCommands) {
    if (name == command.Name) {
      (this->*command.Run)();
      return;
    }
  }
}

// An inactive server takes the setting at once. An active server with a different setting keeps it
// pending for DoStart. Any earlier pending value is dropped, so the last request wins, and asking
// for the current setting while the server is active clears it.
void TkstCommandLog_WSServer::SwitchSSL(bool Value) {
  TkstWebSocketHTTPServer& server = WSServer();
  FPendingSSL.reset();
  if (!server.Active())
    server.SetSSL(Value);
  else if (server.SSL() != Value)
    FPendingSSL = Value;
}

// A pending SSL switch survives the stop and is applied by the next DoStart.
void TkstCommandLog_WSServer::DoStop() { WSServer().SetActive(false); }

// Does nothing while the server runs. Otherwise it replaces every binding with the one given,
// applies a pending SSL switch, applies the command line's IO mode, and then activates.
void TkstCommandLog_WSServer::DoStart() {
  TkstWebSocketHTTPServer& server = WSServer();
  if (server.Active()) return;
  const auto params = Params();
  const std::string host = ParamText(kParamHost, params);
  TkstVariant port;
  GetParamValue(port, kParamPort, params);
  // Checked before anything changes: a port that does not exist is an error,
  // never another port.
  const uint16_t port16 = PortNumber(port.AsInt64());
  if (FPendingSSL) {
    server.SetSSL(*FPendingSSL);
    FPendingSSL.reset();
  }
  server.Bindings().Clear();
  server.Bindings().Add(host, port16, IsIPv6Address(host) ? ipV6 : ipV4);
  ApplyIOMode(server);
  server.SetActive(true);
}

void TkstCommandLog_WSServer::DoBroadcast() {
  WSServer().Broadcast(ParamText(kParamText, Params()));
}

void TkstCommandLog_WSServer::DoWrite() {
  const auto params = Params();
  WSServer().WriteData(ParamText(kParamGuid, params), ParamText(kParamText, params));
}

// Only the exact values kValueTrue and kValueFalse act; any other value changes nothing and prints
// nothing. With true, the certificate, key, root and password fields each take their member's
// text, and the port changes only when its member's text is not empty.
void TkstCommandLog_WSServer::DoSSL() {
  TkstWebSocketHTTPServer& server = WSServer();
  const auto params = OptionParams(kCommandSSL);
  const std::string enabled = ParamText(kParamEnabled, params);
  if (enabled == kValueTrue) {
    SwitchSSL(true);
    TkstWSSSL_Options& options = server.SSLOptions();
    options.CertFile = ParamText(kParamCertFile, params);
    options.KeyFile = ParamText(kParamKeyFile, params);
    options.RootCertFile = ParamText(kParamRootCertFile, params);
    options.Password = ParamText(kParamPassword, params);
    TkstVariant port;
    GetParamValue(port, kParamPort, params);
    if (!port.AsString().empty()) options.Port = port.AsInteger();
    DoOutput(FormatText(kEventSSLOn,
                        {kValueTrue, EscapeEventText(options.CertFile),
                         EscapeEventText(options.KeyFile), EscapeEventText(options.RootCertFile),
                         EscapeEventText(options.Password), std::to_string(options.Port)}));
  } else if (enabled == kValueFalse) {
    SwitchSSL(false);
    DoOutput(FormatText(kEventSSLOff, {kValueFalse}));
  }
}

// Interval and timeout change only for values above 0, so a value of -5 or 0 keeps the current
// one. Both are stored even when enabled is neither value, and in that case no line is printed.
void TkstCommandLog_WSServer::DoHeartBeat() {
  TkstWebSocketHTTPServer& server = WSServer();
  const auto params = OptionParams(kCommandHeartBeat);
  TkstVariant interval;
  GetParamValue(interval, kParamInterval, params);
  if (const int seconds = interval.AsInteger(); seconds > 0) server.HeartBeat.Interval = seconds;
  // Not in the printed line: how long a client may leave pings unanswered.
  TkstVariant timeout;
  GetParamValue(timeout, kParamTimeout, params);
  if (const int seconds = timeout.AsInteger(); seconds > 0) server.HeartBeat.Timeout = seconds;
  const std::string enabled = ParamText(kParamEnabled, params);
  if (enabled == kValueTrue) {
    server.HeartBeat.Enabled = true;
    DoOutput(kEventHeartBeatOn + std::to_string(server.HeartBeat.Interval) + kEventOptionsEnd);
  } else if (enabled == kValueFalse) {
    server.HeartBeat.Enabled = false;
    DoOutput(kEventHeartBeatOff + std::to_string(server.HeartBeat.Interval) + kEventOptionsEnd);
  }
}

void TkstCommandLog_WSServer::DoWatchDog() {
  TkstWebSocketHTTPServer& server = WSServer();
  const auto params = OptionParams(kCommandWatchDog);
  TkstVariant interval;
  GetParamValue(interval, kParamInterval, params);
  // As in DoHeartBeat, only a positive interval is stored, and it is stored whatever enabled
  // holds.
  if (const int seconds = interval.AsInteger(); seconds > 0) server.WatchDog.Interval = seconds;
  const std::string enabled = ParamText(kParamEnabled, params);
  if (enabled == kValueTrue) {
    server.WatchDog.Enabled = true;
    DoOutput(kEventWatchDogOn + std::to_string(server.WatchDog.Interval) + kEventOptionsEnd);
  } else if (enabled == kValueFalse) {
    server.WatchDog.Enabled = false;
    DoOutput(kEventWatchDogOff + std::to_string(server.WatchDog.Interval) + kEventOptionsEnd);
  }
}

// The base usage text comes first. The empty entry prints a blank line between the command lines
// and the option lines.
void TkstCommandLog_WSServer::DoHelp() {
  TkstCommandLog::DoHelp();
  for (const char* line :
       {kUsageTitle, kUsageBasics, kUsageStart, kUsageBroadcast, kUsageWrite, kUsageStop, "",
        kUsageOptions, kUsageSSL, kUsageHeartBeat, kUsageWatchDog})
    WriteLine(line);
}

}  // namespace kst
