#pragma once
// The traffic log: everything that crosses a component's TCP connections,
// written as text lines to a log file.
//
//   TkstIdLogFileServer               one per server: the shared file, its
//                                     lock, and the TCP runtime's intercept
//                                     factory (a writer per connection)
//   TkstWSIdLogFileServer             the same, with decoded messages
//   TkstIdLogFileServerConnection     one per accepted connection: raw
//                                     "Recv", "Sent" and "Stat" lines
//   TkstWSIdLogFileServerConnection   plus the decoded "<<-- " lines
//   TkstIdLogFileBase, TkstIdLogFileClient, TkstWSIdLogFileClient
//                                     a client connection's own file
//
// Threads: a connection's receive and decoded lines come from its reading
// thread, its sent lines from whichever thread writes (under the IO
// handler's write lock, so in wire order). Every line of every connection
// is built first and then written whole under the one file lock, so lines
// never mix; the file is opened on the first line and stays open. The file
// lock is a leaf: nothing is called while it is held.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "protocol/kstWebSocket_Connection.h"
#include "transport/kstTCP_Server.h"

namespace kst {

inline constexpr char kLogRecv[] = "Recv ";
inline constexpr char kLogSent[] = "Sent ";
inline constexpr char kLogStat[] = "Stat ";
inline constexpr char kLogDecoded[] = "<<-- ";
inline constexpr char kLogConnected[] = "Connected.";
inline constexpr char kLogDisconnected[] = "Disconnected.";
inline constexpr char kLogNoPeer[] = "0.0.0.0:0";
inline constexpr char kLogMessageFormat[] = "[%s] %s";
inline constexpr char kLogFragmented[] = "[fragmented] ";
inline constexpr char kLogExtension[] = ".log";
inline constexpr char kLogCannotOpen[] = "Cannot open log file %s";

// Local date and time to the second: "YYYY-MM-DD HH:MM:SS".
std::string LogTimeText();
// The program's own path with its extension changed to ".log" (appended
// when it has none).
std::string DefaultLogFileName();
// Path with its extension (of the last path element) changed to ".log".
std::string ChangeExtensionToLog(const std::string& Path);
// "[name] payload".
std::string LogMessageText(TOpcode OpCode, std::string_view Payload);

// One append-mode file, opened on the first line; FileName empty: the
// default name. Raises TkstIOError when the file cannot be opened or written.
class TkstLogFileWriter {
 public:
  ~TkstLogFileWriter();
  void SetFileName(std::string Value);
  std::string FileName() const;
  // The file actually written, once opened (else empty).
  std::string OpenedFileName() const;
  void LogWriteString(std::string_view Text);

 private:
  mutable std::mutex FLock;
  bool FHasInit = false;  // FLock
  std::string FFilename;  // FLock
  std::string FOpened;    // FLock
  std::FILE* FFile = nullptr;
};

// ---------------------------------------------------------------------------

class TkstIdLogFileServer : public TkstTCPServerIntercept,
                            public std::enable_shared_from_this<TkstIdLogFileServer> {
 public:
  std::shared_ptr<TkstTCPIntercept> Accept(TkstTCPRuntimeConnection& Connection) override;
  void LogWriteString(std::string_view Text) { FWriter.LogWriteString(Text); }

  bool LogTime() const { return FLogTime; }
  void SetLogTime(bool Value) { FLogTime = Value; }
  bool ReplaceCRLF() const { return FReplaceCRLF; }
  void SetReplaceCRLF(bool Value) { FReplaceCRLF = Value; }
  // Takes effect only before the first line (the file then stays open).
  void SetFilename(std::string Value) { FWriter.SetFileName(std::move(Value)); }
  std::string Filename() const { return FWriter.FileName(); }
  std::string OpenedFileName() const { return FWriter.OpenedFileName(); }

 protected:
  std::atomic<bool> FLogTime{true};
  std::atomic<bool> FReplaceCRLF{true};
  TkstLogFileWriter FWriter;
};

class TkstWSIdLogFileServer : public TkstIdLogFileServer {
 public:
  std::shared_ptr<TkstTCPIntercept> Accept(TkstTCPRuntimeConnection& Connection) override;
  bool UnMaskFrames() const { return FUnMaskFrames; }
  void SetUnMaskFrames(bool Value) { FUnMaskFrames = Value; }

 private:
  std::atomic<bool> FUnMaskFrames{true};
};

class TkstIdLogFileServerConnection : public TkstWSLogIntercept {
 public:
  // Peer: "ip:port"; the settings are copied from Server now.
  TkstIdLogFileServerConnection(std::shared_ptr<TkstIdLogFileServer> Server, std::string Peer);
  const std::string& Peer() const { return FPeer; }

  void Connect(TkstTCPIOHandler& Handler) override;
  void Disconnect() override;
  void Receive(TkstBytes& Buffer) override;
  void Send(TkstBytes& Buffer) override;

 protected:
  // Peer, blank, Kind, then Rest and CR LF, written whole.
  void WriteLine(const char* Kind, std::string_view Rest);
  std::string TimeText() const;
  // Raw bytes (CR and LF replaced by blanks when ReplaceCRLF).
  void WriteData(const char* Kind, const TkstBytes& Buffer);

  std::shared_ptr<TkstIdLogFileServer> FServer;
  std::string FPeer;
  bool FLogTime;
  bool FReplaceCRLF;
};

class TkstWSIdLogFileServerConnection : public TkstIdLogFileServerConnection {
 public:
  TkstWSIdLogFileServerConnection(std::shared_ptr<TkstIdLogFileServer> Server, std::string Peer,
                                  bool UnMaskFrames);
  bool UnMaskFrames() const { return FUnMaskFrames; }
  void LogRecvMessage(TOpcode OpCode, std::string_view Payload) override;
  // A server's sent frames are in its raw lines only.

 private:
  bool FUnMaskFrames;
};

// ---------------------------------------------------------------------------
// Client side: one file per connection, attached by the application to the
// client connection's IO handler.

class TkstIdLogFileBase : public TkstWSLogIntercept {
 public:
  void SetFileName(std::string Value) { FWriter.SetFileName(std::move(Value)); }
  std::string OpenedFileName() const { return FWriter.OpenedFileName(); }
  bool LogTime() const { return FLogTime; }
  void SetLogTime(bool Value) { FLogTime = Value; }
  void LogWriteString(std::string_view Text) { FWriter.LogWriteString(Text); }

 protected:
  // Kind ("Recv " or "Sent "), time, ": ", Text, CR LF.
  void WriteLine(const char* Kind, std::string_view Text);

  std::atomic<bool> FLogTime{true};
  TkstLogFileWriter FWriter;
};

// Raw bytes both ways.
class TkstIdLogFileClient : public TkstIdLogFileBase {
 public:
  void Receive(TkstBytes& Buffer) override;
  void Send(TkstBytes& Buffer) override;
};

// With UnMaskFrames its own frames are written decoded instead of masked,
// and each received message is written decoded after its raw bytes.
class TkstWSIdLogFileClient : public TkstIdLogFileClient {
 public:
  bool UnMaskFrames() const { return FUnMaskFrames; }
  void SetUnMaskFrames(bool Value) { FUnMaskFrames = Value; }

  void Send(TkstBytes& Buffer) override;
  void LogRecvMessage(TOpcode OpCode, std::string_view Payload) override;
  void LogSendFrame(TOpcode OpCode, std::string_view Payload, bool Fragment) override;
  void BeginFrameWrite() override { FSentData = false; }
  void EndFrameWrite() override { FSentData = true; }

 private:
  std::atomic<bool> FUnMaskFrames{true};
  // False while a frame is being written (under the connection's lock).
  std::atomic<bool> FSentData{true};
};

}  // namespace kst
