#pragma once
// Exceptions of the TCP transport runtime. The library tells these classes
// apart (a peer that closed is a silent exception, a bind failure is reported
// to the caller of SetActive), so each failure has its own class. Every one
// can carry the operating system's error code (0 when none applies).

#include <string>

#include "base/kstBase_Exceptions.h"

namespace kst {

inline constexpr char kTCPConnClosedGracefully[] = "Connection Closed Gracefully.";
inline constexpr char kTCPCouldNotBindSocket[] = "Could not bind socket. %s";
inline constexpr char kTCPAddressInUse[] = "Address and port are already in use.";
inline constexpr char kTCPCanNotBindPortInRange[] = "Can not bind in port range (%d - %d)";
inline constexpr char kTCPInvalidPortRange[] = "Invalid Port Range (%d - %d)";
inline constexpr char kTCPCannotSetIPVersion[] = "Cannot change the IP version of an open socket.";
inline constexpr char kTCPSocketError[] = "Socket Error # %d: %s";
inline constexpr char kTCPInvalidIPAddress[] = "Invalid IP address: %s";
inline constexpr char kTCPSocketNotAllocated[] = "Socket handle is not allocated.";
inline constexpr char kTCPMaxThreadsExceeded[] = "Maximum number of threads exceeded (%d).";
inline constexpr char kTCPMaxConnections[] =
    "Connection refused: the limit of %d connections is reached.";
inline constexpr char kTCPCannotCreateThread[] = "Cannot create thread: %s";
inline constexpr char kTCPReadTimeout[] = "Read timed out.";
inline constexpr char kTCPMaxLineLengthExceeded[] = "Max line length exceeded.";
inline constexpr char kTCPMaxCaptureLineExceeded[] = "Maximum number of captured lines exceeded.";
inline constexpr char kTCPClosedSocket[] = "Disconnected.";
inline constexpr char kTCPRestartFromWorker[] =
    "Cannot start the server from one of its connection threads while it is stopping.";

// Root of the runtime's exceptions.
class TkstTCPException : public TkstException {
 public:
  explicit TkstTCPException(std::string Message, int ErrorCode = 0)
      : TkstException(std::move(Message)), FErrorCode(ErrorCode) {}
  const char* ClassName() const noexcept override { return "TkstTCPException"; }
  TkstException* Clone() const override { return new TkstTCPException(*this); }
  // errno of the failed call, 0 when the failure is not the system's.
  int ErrorCode() const noexcept { return FErrorCode; }

 private:
  int FErrorCode;
};

// Ends a connection without being worth a report.
KST_DECLARE_EXCEPTION(TkstTCPSilentException, TkstTCPException)
// The peer closed the connection and a read needed more bytes.
KST_DECLARE_EXCEPTION(TkstTCPConnClosedGracefully, TkstTCPSilentException)
// A socket could not be created, configured or addressed.
KST_DECLARE_EXCEPTION(TkstTCPSocketHandleError, TkstTCPException)
KST_DECLARE_EXCEPTION(TkstTCPCouldNotBindSocket, TkstTCPSocketHandleError)
KST_DECLARE_EXCEPTION(TkstTCPCanNotBindPortInRange, TkstTCPSocketHandleError)
KST_DECLARE_EXCEPTION(TkstTCPInvalidPortRange, TkstTCPSocketHandleError)
KST_DECLARE_EXCEPTION(TkstTCPCannotSetIPVersionWhenConnected, TkstTCPSocketHandleError)
// A send or receive failed; ErrorCode() holds the system's code.
KST_DECLARE_EXCEPTION(TkstTCPSocketError, TkstTCPException)
// Every allowed worker is busy; the listener waits for one to end.
KST_DECLARE_EXCEPTION(TkstTCPSchedulerMaxThreadsExceeded, TkstTCPException)
// A client was refused: the server holds MaxConnections connections.
KST_DECLARE_EXCEPTION(TkstTCPMaxConnectionsExceeded, TkstTCPException)
// A blocking read waited ReadTimeout without the bytes it needed.
KST_DECLARE_EXCEPTION(TkstTCPReadTimeout, TkstTCPException)
// A line or a header block is longer than the reader allows.
KST_DECLARE_EXCEPTION(TkstTCPMaxLineLengthExceeded, TkstTCPException)
KST_DECLARE_EXCEPTION(TkstTCPMaxCaptureLineExceeded, TkstTCPException)
// The connection was closed on this side before or during the operation:
// a deliberate close, so it is as silent as a peer's.
KST_DECLARE_EXCEPTION(TkstTCPClosedSocket, TkstTCPSilentException)

// Text of one errno value ("Connection reset by peer").
std::string TCPErrorText(int Code);
// Message of a failed socket call: "Socket Error # <code>: <text>".
std::string TCPSocketErrorMessage(int Code);
// printf-style formatting of the texts above.
std::string TCPFormat(const char* Fmt, ...) __attribute__((format(printf, 1, 2)));

[[noreturn]] void RaiseTCPSocketError(int Code);
// Bind failure of one address; EADDRINUSE gets the plain-language text.
[[noreturn]] void RaiseTCPCouldNotBind(int Code);

}  // namespace kst
