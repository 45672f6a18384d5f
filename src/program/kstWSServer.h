#pragma once
// The command front-end the program runs: executes the JSON commands that
// arrive from the console (start, stop, broadcast, write, ssl, heartbeat,
// watchdog) and supplies the program's usage text.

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

class TkstCommandLog_WSServer : public TkstCommandLog {
 public:
  // Runs the command named by the root member "message"; an unknown or
  // missing name does nothing.
  void DoProcessJSON() override;
  // The base usage, then the commands.
  void DoHelp() override;

 private:
  // One method per command; they need the WebSocket server component.
  void DoStop() {}
  void DoStart() {}
  void DoBroadcast() {}
  void DoWrite() {}
  void DoSSL() {}
  void DoHeartBeat() {}
  void DoWatchDog() {}
};

}  // namespace kst
