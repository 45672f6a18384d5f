#include "program/kstWSServer.h"

namespace kst {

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

void TkstCommandLog_WSServer::DoHelp() {
  TkstCommandLog::DoHelp();
  for (const char* line :
       {kUsageTitle, kUsageBasics, kUsageStart, kUsageBroadcast, kUsageWrite, kUsageStop, "",
        kUsageOptions, kUsageSSL, kUsageHeartBeat, kUsageWatchDog})
    WriteLine(line);
}

}  // namespace kst
