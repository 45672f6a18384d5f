/*
 * Turns the bytes seen on TCP connections into text lines and appends them to a log file. Each
 * intercept builds a whole line (peer or kind, optional time, payload, CR LF) and passes it to a
 * TkstLogFileWriter. The writer opens the file on the first non-empty line, then writes and
 * flushes each line under its lock. Server-side connections copy their settings at accept time and
 * share the server's one writer, while client-side intercepts own theirs. The WebSocket variants
 * add decoded message lines.
 */
#include "logging/kstWebSocket_LogFile.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "base/kstBase_Exceptions.h"
#include "protocol/kstWebSocket_Const.h"
#include "protocol/kstWebSocket_Frame.h"

namespace kst {

std::string LogTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  // strftime returns 0 when the text does not fit, giving an empty string; the 19-character result
  // fits the 32-byte buffer.
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
}

std::string ChangeExtensionToLog(const std::string& Path) {
  const size_t slash = Path.find_last_of('/');
  const size_t dot = Path.find_last_of('.');
  // A dot counts only inside the last path element and not as its first character:
  // "/usr/bin/app.bin" gives "/usr/bin/app.log", while "/home/u/.cfg" and "a.b/c" just get ".log"
  // appended.
  const bool hasExtension =
      dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  return (hasExtension ? Path.substr(0, dot) : Path) + kLogExtension;
}

std::string DefaultLogFileName() {
  char path[PATH_MAX];
  // readlink does not terminate the text, so its length n is used; on failure (-1) the name "kst"
  // gives "kst.log", relative to the working directory.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return ChangeExtensionToLog(n > 0 ? std::string(path, static_cast<size_t>(n)) : "kst");
}

std::string LogMessageText(TOpcode OpCode, std::string_view Payload) {
  std::string text = "[";
  text += OpcodeName(OpCode);
  text += "] ";
  text.append(Payload);
  return text;
}

// ---- TkstLogFileWriter

TkstLogFileWriter::~TkstLogFileWriter() {
  if (FFile) std::fclose(FFile);
}

void TkstLogFileWriter::SetFileName(std::string Value) {
  std::lock_guard guard(FLock);
  FFilename = std::move(Value);
}

std::string TkstLogFileWriter::FileName() const {
  std::lock_guard guard(FLock);
  return FFilename;
}

std::string TkstLogFileWriter::OpenedFileName() const {
  std::lock_guard guard(FLock);
  return FOpened;
}

void TkstLogFileWriter::LogWriteString(std::string_view Text) {
  // An empty text returns before the lock, so it neither opens the file nor writes anything.
  if (Text.empty()) return;
  std::lock_guard guard(FLock);
  if (!FHasInit) {
    // FHasInit is set only after a successful open, so a failed open raises and the next line
    // tries again, with whatever FileName is set by then.
    const std::string name = FFilename.empty() ? DefaultLogFileName() : FFilename;
    FFile = std::fopen(name.c_str(), "ab");
    if (!FFile) throw TkstIOError(FormatText(kLogCannotOpen, {name + ": " + std::strerror(errno)}));
    FOpened = name;
    FHasInit = true;
  }
  // Flushed per line: the file can be read while the server runs.
  if (std::fwrite(Text.data(), 1, Text.size(), FFile) != Text.size() || std::fflush(FFile) != 0)
    throw TkstIOError(FormatText(kLogCannotOpen, {FOpened + ": " + std::strerror(errno)}));
}

// ---- server

namespace {

std::string PeerOf(TkstTCPRuntimeConnection& Connection) {
  const std::string& ip = Connection.Socket().PeerIP();
  if (ip.empty()) return kLogNoPeer;
  return ip + ":" + std::to_string(Connection.Socket().PeerPort());
}

}  // namespace

std::shared_ptr<TkstTCPIntercept> TkstIdLogFileServer::Accept(
    TkstTCPRuntimeConnection& Connection) {
  // shared_from_this needs the server held by a shared_ptr; each connection then keeps the server,
  // and so its writer, alive as long as the connection exists.
  return std::make_shared<TkstIdLogFileServerConnection>(shared_from_this(), PeerOf(Connection));
}

std::shared_ptr<TkstTCPIntercept> TkstWSIdLogFileServer::Accept(
    TkstTCPRuntimeConnection& Connection) {
  // UnMaskFrames is read now, so changing it affects only connections accepted later.
  return std::make_shared<TkstWSIdLogFileServerConnection>(shared_from_this(), PeerOf(Connection),
                                                           FUnMaskFrames);
}

TkstIdLogFileServerConnection::TkstIdLogFileServerConnection(
    std::shared_ptr<TkstIdLogFileServer> Server, std::string Peer)
    : FServer(std::move(Server)),
      FPeer(std::move(Peer)),
      FLogTime(FServer->LogTime()),
      FReplaceCRLF(FServer->ReplaceCRLF()) {}

std::string TkstIdLogFileServerConnection::TimeText() const {
  return FLogTime ? LogTimeText() : std::string();
}

void TkstIdLogFileServerConnection::WriteLine(const char* Kind, std::string_view Rest) {
  std::string line;
  // 8 covers the blank, a five-character kind and CR LF; a longer text only makes the string grow.
  line.reserve(FPeer.size() + Rest.size() + 8);
  line += FPeer;
  line += ' ';
  line += Kind;
  line.append(Rest);
  line += "\r\n";
  FServer->LogWriteString(line);
}

void TkstIdLogFileServerConnection::WriteData(const char* Kind, const TkstBytes& Buffer) {
  std::string rest = TimeText() + ": ";
  // Only the bytes after the time prefix are scanned, so each received or sent chunk stays on one
  // log line.
  const size_t head = rest.size();
  rest.append(reinterpret_cast<const char*>(Buffer.data()), Buffer.size());
  if (FReplaceCRLF)
    for (size_t i = head; i < rest.size(); ++i)
      if (rest[i] == '\r' || rest[i] == '\n') rest[i] = ' ';
  WriteLine(Kind, rest);
}

void TkstIdLogFileServerConnection::Connect(TkstTCPIOHandler& Handler) {
  (void)Handler;
  WriteLine(kLogStat, kLogConnected);
}

void TkstIdLogFileServerConnection::Disconnect() {
  // Reached on the way out of a connection: a log that fails here must not
  // stop the rest of the close.
  try {
    WriteLine(kLogStat, kLogDisconnected);
  } catch (const std::exception&) {
  }
}

void TkstIdLogFileServerConnection::Receive(TkstBytes& Buffer) {
  if (!Buffer.empty()) WriteData(kLogRecv, Buffer);
}

void TkstIdLogFileServerConnection::Send(TkstBytes& Buffer) {
  if (!Buffer.empty()) WriteData(kLogSent, Buffer);
}

TkstWSIdLogFileServerConnection::TkstWSIdLogFileServerConnection(
    std::shared_ptr<TkstIdLogFileServer> Server, std::string Peer, bool UnMaskFrames)
    : TkstIdLogFileServerConnection(std::move(Server), std::move(Peer)),
      FUnMaskFrames(UnMaskFrames) {}

void TkstWSIdLogFileServerConnection::LogRecvMessage(TOpcode OpCode, std::string_view Payload) {
  // Without UnMaskFrames only the raw Recv lines appear; with it the decoded message follows as
  // "peer <<-- time: [name] payload".
  if (!FUnMaskFrames) return;
  WriteLine(kLogDecoded, TimeText() + ": " + LogMessageText(OpCode, Payload));
}

// ---- client

void TkstIdLogFileBase::WriteLine(const char* Kind, std::string_view Text) {
  std::string line = Kind;
  // Kind already ends in a blank, so a line reads "Recv <time>: text", or "Recv : text" without
  // the time.
  if (FLogTime) line += LogTimeText();
  line += ": ";
  line.append(Text);
  line += "\r\n";
  FWriter.LogWriteString(line);
}

void TkstIdLogFileClient::Receive(TkstBytes& Buffer) {
  if (!Buffer.empty())
    WriteLine(kLogRecv,
              std::string_view(reinterpret_cast<const char*>(Buffer.data()), Buffer.size()));
}

void TkstIdLogFileClient::Send(TkstBytes& Buffer) {
  if (!Buffer.empty())
    WriteLine(kLogSent,
              std::string_view(reinterpret_cast<const char*>(Buffer.data()), Buffer.size()));
}

void TkstWSIdLogFileClient::Send(TkstBytes& Buffer) {
  // A frame of its own is written decoded (LogSendFrame), not masked.
  if (!FSentData && FUnMaskFrames) return;
  TkstIdLogFileClient::Send(Buffer);
}

void TkstWSIdLogFileClient::LogRecvMessage(TOpcode OpCode, std::string_view Payload) {
  if (FUnMaskFrames) WriteLine(kLogRecv, LogMessageText(OpCode, Payload));
}

void TkstWSIdLogFileClient::LogSendFrame(TOpcode OpCode, std::string_view Payload, bool Fragment) {
  if (!FUnMaskFrames) return;
  // With Fragment the line starts with kLogFragmented before "[name] payload".
  std::string text = Fragment ? kLogFragmented : "";
  text += LogMessageText(OpCode, Payload);
  WriteLine(kLogSent, text);
}

}  // namespace kst
