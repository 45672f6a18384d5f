#pragma once
// The console's command front-end base: owns the one command document, turns
// a command line into a call of DoProcessJSON, reads the command-line
// switches, and prints every output line.
//
// Threads: DoJSON and DoOutput are entered from the main thread and from
// server threads. FCommandLock makes commands run one at a time over the one
// document; FOutputLock keeps each output line whole. Order: command lock,
// then output lock.

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/kstWebSocket_Classes_SyncObjs.h"
#include "json/kstJSON.h"

namespace kst {

class TkstWSConnectionServer;
class TkstMemoryStream;

// Command-line switches of the log server and their defaults.
inline constexpr char kSwitchServer[] = "server";
inline constexpr char kSwitchServerIP[] = "server.ip";
inline constexpr char kSwitchServerPort[] = "server.port";
inline constexpr char kDefaultServerIP[] = "*";
inline constexpr char kDefaultServerPort[] = "8080";

inline constexpr char kUsageTCPServer[] = "***TCP Server***";
inline constexpr char kUsageParameters[] = "***Start application using the following parameters***";
inline constexpr char kUsageServer[] = "[enable server on port 8080] -server";
inline constexpr char kUsageServerPort[] = "[enable server on port 4000] -server -server.port 4000";
inline constexpr char kUsageServerIPPort[] =
    "[enable server on ip 192.168.1.1 and port 5000] -server -server.ip 192.168.1.1 "
    "-server.port 5000";

inline constexpr char kLogServerUnavailable[] = "Log server is not available in this build";
inline constexpr char kAbstractDoProcessJSON[] = "Abstract method called: DoProcessJSON";
inline constexpr char kConsoleWriteFailed[] = "Console output failed: ";

// Writes Line and a line ending to standard output in one write and flushes.
// Concurrent callers never mix their lines. Raises TkstIOError when the
// write fails.
void ConsoleWriteLine(const std::string& Line);

// ASCII letters a-z to A-Z; every other byte is kept.
std::string UpperCaseASCII(std::string Text);

// Looks for a switch in Args (program name not included). A switch begins
// with "-" or "/" and its name matches in any letter case. Its value follows
// a ":" in the same argument ("-server.port:4000"), or else is the next
// argument unless that is a switch itself. Value is set to "" when there is
// none. The first matching switch counts.
bool FindCmdLineSwitch(const std::vector<std::string>& Args, const std::string& Name,
                       std::string* Value = nullptr);

// Receives one output line without its line ending and writes it whole.
using TkstOutputSink = std::function<void(const std::string& Line)>;

class TkstCommandLog {
 public:
  TkstCommandLog();
  virtual ~TkstCommandLog();
  TkstCommandLog(const TkstCommandLog&) = delete;
  TkstCommandLog& operator=(const TkstCommandLog&) = delete;

  // Log-server handlers (the log server itself comes later). Connections are
  // borrowed for the one call.
  virtual void DoLogServerConnect(TkstWSConnectionServer* /*Connection*/, bool& /*Accept*/) {}
  virtual void DoLogServerDisconnect(TkstWSConnectionServer* /*Connection*/, int /*Code*/) {}
  virtual void DoLogServerError(TkstWSConnectionServer* /*Connection*/,
                                const std::string& /*Error*/) {}
  virtual void DoLogServerException(TkstWSConnectionServer* /*Connection*/,
                                    const std::exception* /*E*/) {}
  virtual void DoLogServerMessage(TkstWSConnectionServer* /*Connection*/,
                                  const std::string& /*Text*/) {}
  virtual void DoLogServerBinary(TkstWSConnectionServer* /*Connection*/,
                                 TkstMemoryStream& /*Data*/) {}
  virtual void DoLogServerUnknownProtocol(TkstWSConnectionServer* /*Connection*/,
                                          bool& /*Accept*/) {}

  // True when the ASCII-upper-cased text is "OFF" / "ON".
  virtual bool IsOff(const std::string& Text) const;
  virtual bool IsOn(const std::string& Text) const;
  // Prints one output line (and, once it exists, hands it to the log server).
  virtual void DoOutput(const std::string& Text);
  // Reads Text into the command document and executes it; one command at a
  // time. Parse faults are silent; errors of the command reach the caller.
  virtual void DoJSON(const std::string& Text);
  // Executes the command held in the document; raises TkstAbstractError here.
  virtual void DoProcessJSON();
  // Prints the usage text; subclasses call this first and append their own.
  virtual void DoHelp();
  // Reads the command line (program name not included).
  virtual void Initialize(const std::vector<std::string>& Args);

  // The command document, created on first use.
  std::shared_ptr<IkstJSON> JSON();

  // Reads the member Name of Parent (of the document's root when Parent is
  // none). Not found: Result is left as it is. An object or array gives its
  // text; any other member its stored value. Any error gives the empty text.
  void GetParamValue(TkstVariant& Result, const std::string& Name,
                     const std::shared_ptr<IkstObjectJSON>& Parent = nullptr);

  // Where output lines go; standard output unless replaced (tests).
  void SetOutput(TkstOutputSink Sink);

 protected:
  // One whole line through the output sink, not broadcast (usage text).
  void WriteLine(const std::string& Text);

  std::shared_ptr<IkstJSON> FJSON;

 private:
  void StartLogServer(const std::string& IP, const std::string& Port);

  TkstCriticalSection FCommandLock;
  TkstCriticalSection FOutputLock;
  TkstOutputSink FOutput;
};

}  // namespace kst
