#pragma once
// The command front-end the program runs: owns the main WebSocket server,
// executes the JSON commands that arrive from the console or from log-server
// clients (start, stop, broadcast, write, ssl, heartbeat, watchdog), turns
// every event of the main server into one JSON line through DoOutput, and
// supplies the program's usage text.
//
// Threads: commands run under the base's command lock, on the main thread or
// a log-server connection thread; start and stop change the server on that
// thread. The main server's handlers run on its own threads (neNoSync) and
// only print and broadcast: they never take the command lock, since a stop
// waits for those threads. FWSServerLock (a leaf) guards making the server.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "program/kstCommand.h"

namespace kst {

// Command names, compared exactly and case-sensitively.
inline constexpr char kCommandStop[] = "stop";
inline constexpr char kCommandStart[] = "start";
inline constexpr char kCommandBroadcast[] = "broadcast";
inline constexpr char kCommandWrite[] = "write";
inline constexpr char kCommandSSL[] = "ssl";
inline constexpr char kCommandHeartBeat[] = "heartbeat";
inline constexpr char kCommandWatchDog[] = "watchdog";

inline constexpr char kParamMessage[] = "message";
inline constexpr char kParamParams[] = "params";
inline constexpr char kParamHost[] = "host";
inline constexpr char kParamPort[] = "port";
inline constexpr char kParamText[] = "text";
inline constexpr char kParamGuid[] = "guid";
inline constexpr char kParamEnabled[] = "enabled";
inline constexpr char kParamInterval[] = "interval";
inline constexpr char kParamTimeout[] = "timeout";
inline constexpr char kParamCertFile[] = "certfile";
inline constexpr char kParamKeyFile[] = "keyfile";
inline constexpr char kParamRootCertFile[] = "rootcertfile";
inline constexpr char kParamPassword[] = "password";
inline constexpr char kValueTrue[] = "true";
inline constexpr char kValueFalse[] = "false";

// A client's text starting with this is broadcast (without it) to every client.
inline constexpr char kBroadcastPrefix[] = "#kst_broadcast:";

// Event lines. Inserted texts are escaped as JSON string content.
inline constexpr char kEventStartup[] = "{\"event\": \"startup\"}";
inline constexpr char kEventShutdown[] = "{\"event\": \"shutdown\"}";
inline constexpr char kEventConnected[] =
    "{\"event\": \"connected\", \"params\":{\"guid\": \"%s\"}}";
inline constexpr char kEventDisconnected[] =
    "{\"event\": \"disconnected\", \"code\": %d, \"params\":{\"guid\": \"%s\"}}";
inline constexpr char kEventError[] =
    "{\"event\": \"error\", \"description\": \"%s\", \"params\":{\"guid\": \"%s\"}}";
inline constexpr char kEventException[] = "{\"event\": \"error\", \"description\": \"%s\"}";
inline constexpr char kEventMessage[] =
    "{\"event\": \"message\", \"text\": \"%s\", \"params\":{\"guid\":\"%s\"}}";
inline constexpr char kEventSSLOn[] =
    "{\"event\": \"options\", \"params\":{\"ssl\":{\"enabled\":%s, \"certfile\":\"%s\", "
    "\"keyfile\":\"%s\", \"rootcertfile\":\"%s\", \"password\":\"%s\", \"port\":%d}}}";
inline constexpr char kEventSSLOff[] =
    "{\"event\": \"options\", \"params\":{\"ssl\":{\"enabled\":%s}}}";
inline constexpr char kEventHeartBeatOn[] =
    "{\"event\": \"options\", \"params\":{\"heartbeat\": {\"enabled\": true, \"interval\": ";
inline constexpr char kEventHeartBeatOff[] =
    "{\"event\": \"options\", \"params\":{\"heartbeat\": {\"enabled\": false, \"interval\": ";
inline constexpr char kEventWatchDogOn[] =
    "{\"event\": \"options\", \"params\":{\"watchdog\": {\"enabled\": true, \"interval\": ";
inline constexpr char kEventWatchDogOff[] =
    "{\"event\": \"options\", \"params\":{\"watchdog\": {\"enabled\": false, \"interval\": ";
inline constexpr char kEventOptionsEnd[] = "}}}";

inline constexpr char kUsageTitle[] = "***kstWebSocketServer usage***";
inline constexpr char kUsageBasics[] = "***BASICS***";
inline constexpr char kUsageStart[] =
    "[start websocket] {\"message\":\"start\", \"params\":{\"host\": \"127.0.0.1\", \"port\": 80}}";
inline constexpr char kUsageBroadcast[] =
    "[broadcast message] {\"message\":\"broadcast\", \"params\":{\"text\": \"My First Message\"}}";
inline constexpr char kUsageWrite[] =
    "[send message] {\"message\":\"write\", \"params\":{\"guid\":\"EDKSKJDFAAJDJ38437\", "
    "\"text\": \"My First Message\"}}";
inline constexpr char kUsageStop[] = "[close server] {\"message\":\"stop\"}";
inline constexpr char kUsageOptions[] = "***OPTIONS***";
inline constexpr char kUsageSSL[] =
    "[enable ssl] [\"message\":\"ssl\", \"params\":{\"ssl\":{\"enabled\" : true, \"certfile\": "
    "\"kst.pem\", \"keyfile\": \"kst.pem\", \"rootcertfile\": \"kst.pem\", \"password\": \"\", "
    "\"port\": 443}}}";
inline constexpr char kUsageHeartBeat[] =
    "[enable heartbeat every 30 seconds] {\"message\":\"heartbeat\", "
    "\"params\":{\"heartbeat\":{\"enabled\": true, \"interval\": 30}}}";
inline constexpr char kUsageWatchDog[] =
    "[enable watchdog every 10 seconds} {\"message\":\"watchdog\", "
    "\"params\":{\"watchdog\":{\"enabled\": true, \"interval\": 10}}}";

class TkstWSServer_Base;

class TkstCommandLog_WSServer : public TkstCommandLog {
 public:
  TkstCommandLog_WSServer();
  // Stops the log server first (its clients' commands reach this object),
  // then the main server; neither raises events any more.
  ~TkstCommandLog_WSServer() override;

  // The main server, made on first use with the handlers below attached and
  // TLS 1.2 as its TLS version.
  TkstWebSocketHTTPServer& WSServer();

  // Main-server handlers; each prints one line through DoOutput.
  virtual void DoServerShutdown(TkstWSServer_Base* Sender);
  virtual void DoServerConnect(TkstWSConnectionServer* Connection);
  virtual void DoServerDisconnect(TkstWSConnectionServer* Connection, int Code);
  virtual void DoServerError(TkstWSConnectionServer* Connection, const std::string& Error);
  // Prints nothing without an error object.
  virtual void DoServerException(TkstWSConnectionServer* Connection, const std::exception* E);
  // A text starting with "#kst_broadcast:" is first broadcast without it.
  virtual void DoServerMessage(TkstWSConnectionServer* Connection, const std::string& Text);
  virtual void DoServerStartup(TkstWSServer_Base* Sender);

  // Runs the command named by the root member "message"; an unknown or
  // missing name does nothing. A port or interval that is not a number
  // raises TkstConvertError; a start that cannot bind raises the runtime's
  // error.
  void DoProcessJSON() override;
  // The base usage, then the commands.
  void DoHelp() override;

 private:
  void DoStop();
  void DoStart();
  void DoBroadcast();
  void DoWrite();
  void DoSSL();
  void DoHeartBeat();
  void DoWatchDog();

  // The root member "params", or none.
  std::shared_ptr<IkstObjectJSON> Params();
  // The object member Name of "params", or none (the root is searched then).
  std::shared_ptr<IkstObjectJSON> OptionParams(const std::string& Name);
  // A value as text: empty when missing.
  std::string ParamText(const std::string& Name, const std::shared_ptr<IkstObjectJSON>& Parent);
  // TLS on or off now, or, while the server runs (when its listener cannot
  // change), at the next start.
  void SwitchSSL(bool Value);

  std::optional<bool> FPendingSSL;  // command lock

  std::mutex FWSServerLock;
  std::unique_ptr<TkstWebSocketHTTPServer> FWSServer;  // made under FWSServerLock
};

}  // namespace kst
