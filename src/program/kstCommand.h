#pragma once
// The console's command front-end base: owns the one command document, turns
// a command line into a call of DoProcessJSON, reads the command-line
// switches, prints every output line, and runs the optional log server,
// which mirrors every output line to its clients and runs their commands.
//
// Threads: DoJSON and DoOutput are entered from the main thread, from the
// log server's connection threads and from the main server's threads.
// FCommandLock makes commands run one at a time over the one document;
// FOutputLock keeps each output line whole and guards FServer, and is held
// while the line is broadcast, so every log client sees the lines in the
// order of standard output.
// Lock order: command lock, output lock, then the log server's registry and
// connection locks. Event handlers never take the command lock: a command
// may wait for a server's connection threads (stop), and those print.

#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/kstWebSocket_Classes_SyncObjs.h"
#include "json/kstJSON.h"

namespace kst {

class TkstWSConnectionServer;
class TkstMemoryStream;
class TkstWebSocketHTTPServer;

// Command-line switches of the log server and their defaults.
inline constexpr char kSwitchServer[] = "server";
inline constexpr char kSwitchServerIP[] = "server.ip";
inline constexpr char kSwitchServerPort[] = "server.port";
inline constexpr char kDefaultServerIP[] = "*";
inline constexpr char kDefaultServerPort[] = "8080";
// Command-line switches of the IO mode of both servers: -epoll serves each
// upgraded WebSocket connection on an event loop instead of a thread of its
// own, -threads sets how many event loops (0, the default: one per core).
inline constexpr char kSwitchEPOLL[] = "epoll";
inline constexpr char kSwitchThreads[] = "threads";
// Most event-loop threads -threads takes.
inline constexpr int kMaxEPOLLThreads = 1024;
inline constexpr char kInvalidThreads[] = "'%s' is not a valid number of threads";

inline constexpr char kUsageTCPServer[] = "***TCP Server***";
inline constexpr char kUsageParameters[] = "***Start application using the following parameters***";
inline constexpr char kUsageServer[] = "[enable server on port 8080] -server";
inline constexpr char kUsageServerPort[] = "[enable server on port 4000] -server -server.port 4000";
inline constexpr char kUsageServerIPPort[] =
    "[enable server on ip 192.168.1.1 and port 5000] -server -server.ip 192.168.1.1 "
    "-server.port 5000";
inline constexpr char kUsageEPOLL[] = "[serve WebSocket connections on event loops] -epoll";
inline constexpr char kUsageEPOLLThreads[] =
    "[serve WebSocket connections on 4 event loops] -epoll -threads 4";

inline constexpr char kLogServerListening[] = "Server Listening on %s:%s";
inline constexpr char kLogClientConnected[] = "Client %s connected from %s";
inline constexpr char kLogClientConnectedAnonymous[] = "Client connected";
inline constexpr char kLogClientDisconnected[] = "Client %s disconnected from %s";
inline constexpr char kLogClientDisconnectedAnonymous[] = "Client disconnected";
// The address that means "no binding": every IPv4 and IPv6 address.
inline constexpr char kAllAddresses[] = "*";
// A log client that stops reading is dropped after this long, instead of
// holding up every output line.
inline constexpr int kLogServerWriteTimeOut = 30000;  // ms
// Most connections the program's servers take at once, whatever the
// descriptor limit allows.
inline constexpr int kMaxConsoleConnections = 10000;

inline constexpr char kAbstractDoProcessJSON[] = "Abstract method called: DoProcessJSON";
inline constexpr char kConsoleWriteFailed[] = "Console output failed: ";

// Writes Line and a line ending to standard output in one write and flushes.
// Concurrent callers never mix their lines. Raises TkstIOError when the
// write fails.
void ConsoleWriteLine(const std::string& Line);

// Looks for a switch in Args (program name not included). A switch begins
// with "-" or "/" and its name matches in any letter case. Its value follows
// a ":" in the same argument ("-server.port:4000"), or else is the next
// argument unless that is a switch itself. Value is set to "" when there is
// none. The first matching switch counts.
bool FindCmdLineSwitch(const std::vector<std::string>& Args, const std::string& Name,
                       std::string* Value = nullptr);

// Text as the content of a JSON string: quote, backslash and control
// characters escaped (\" \\ \n \r \t \b \f, others \u00XX), valid UTF-8
// kept, and each byte of an invalid UTF-8 sequence replaced by U+FFFD, so the
// result can be put between quotes in one output line.
std::string EscapeEventText(std::string_view Text);

// Whether an address text is an IPv6 address (it has a colon).
bool IsIPv6Address(const std::string& IP);

// The connection bound of the program's servers: generous, but within what
// the process's descriptor limit leaves (two descriptors a connection and a
// reserve for the program itself), so a flood is refused cleanly instead of
// running the process out of descriptors.
int ConsoleMaxConnections();

// Receives one output line without its line ending and writes it whole.
using TkstOutputSink = std::function<void(const std::string& Line)>;

class TkstCommandLog {
 public:
  TkstCommandLog();
  virtual ~TkstCommandLog();
  TkstCommandLog(const TkstCommandLog&) = delete;
  TkstCommandLog& operator=(const TkstCommandLog&) = delete;

  // Log-server handlers, on the log server's connection threads. Connections
  // are borrowed for the one call and may be none. The client lines they
  // print go to the output sink only, never to the log clients.
  // Prints "Client %s connected from %s"; Accept stays as it is.
  virtual void DoLogServerConnect(TkstWSConnectionServer* Connection, bool& Accept);
  // Prints "Client %s disconnected from %s"; the code is not printed.
  virtual void DoLogServerDisconnect(TkstWSConnectionServer* Connection, int Code);
  // Prints the error text (a failed command of this client, for one).
  virtual void DoLogServerError(TkstWSConnectionServer* Connection, const std::string& Error);
  // Prints the error's message.
  virtual void DoLogServerException(TkstWSConnectionServer* Connection, const std::exception* E);
  // Runs the text as a command; its errors reach the server, which reports
  // them (DoLogServerError) and drops this client.
  virtual void DoLogServerMessage(TkstWSConnectionServer* Connection, const std::string& Text);
  // The whole stream, from its start, as UTF-8 text, run as a command.
  virtual void DoLogServerBinary(TkstWSConnectionServer* Connection, TkstMemoryStream& Data);
  // Keeps a client that speaks neither WebSocket nor HTTP as plain TCP: its
  // bytes arrive as binary messages.
  virtual void DoLogServerUnknownProtocol(TkstWSConnectionServer* Connection, bool& Accept);

  // True when the ASCII-upper-cased text is "OFF" / "ON".
  virtual bool IsOff(const std::string& Text) const;
  virtual bool IsOn(const std::string& Text) const;
  // Prints one output line and, when the log server exists, broadcasts it to
  // the log server's clients (those without a subprotocol).
  virtual void DoOutput(const std::string& Text);
  // Reads Text into the command document and executes it; one command at a
  // time. Parse faults are silent; errors of the command reach the caller.
  virtual void DoJSON(const std::string& Text);
  // Executes the command held in the document; raises TkstAbstractError here.
  virtual void DoProcessJSON();
  // Prints the usage text; subclasses call this first and append their own.
  virtual void DoHelp();
  // Reads the command line (program name not included): the IO mode, then
  // with the server switch starts the log server. A thread count that is not
  // a number from 0 to kMaxEPOLLThreads raises TkstConvertError; the log
  // server's errors (a port that is not a number, a bind failure) reach the
  // caller.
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

  // The log server, made on first use with its handlers attached.
  TkstWebSocketHTTPServer& Server();
  // The log server, or none when it was never asked for (or is gone).
  TkstWebSocketHTTPServer* LogServer();

 protected:
  // One whole line through the output sink, not broadcast (usage text,
  // log-client lines).
  void WriteLine(const std::string& Text);
  // Starts the log server on IP ("*": every address, no binding) and Port,
  // then prints the listening line. Raises TkstConvertError when Port is not
  // a number from 0 to 65535, the runtime's error when it cannot bind.
  void StartLogServer(const std::string& IP, const std::string& Port);
  // Gives Server the IO mode of the command line; before its activation.
  void ApplyIOMode(TkstWebSocketHTTPServer& Server) const;
  // Stops and destroys the log server, waiting for its connection threads;
  // output lines are no longer broadcast. A subclass calls this first in
  // its destructor, while the handlers its clients reach still exist.
  void DestroyLogServer();

  std::shared_ptr<IkstJSON> FJSON;

 private:
  // Set by Initialize, before any server runs.
  bool FEPOLL = false;
  int FEPOLLThreads = 0;
  TkstCriticalSection FCommandLock;
  TkstCriticalSection FOutputLock;
  TkstOutputSink FOutput;                            // FOutputLock
  std::unique_ptr<TkstWebSocketHTTPServer> FServer;  // FOutputLock
};

}  // namespace kst
