#pragma once
// What the HTTP runtime needs from one connection: bytes in, bytes out, the
// peer's address and a way to end it. The TCP runtime's contexts are adapted
// to this; tests use an in-memory form.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

namespace kst {

class TkstTCPContext;

enum class THTTPReadResult : uint8_t { rrData, rrTimeout, rrClosed };

class TkstHTTPContext {
 public:
  virtual ~TkstHTTPContext() = default;

  // Moves the bytes that have arrived to the end of Buffer. When none are
  // waiting, waits up to TimeoutMs for some (-1: until some come or the peer
  // goes). rrClosed once the peer has closed and nothing is left.
  virtual THTTPReadResult ReadSome(std::string& Buffer, int TimeoutMs) = 0;
  // Sends all bytes before returning; raises when the connection fails.
  virtual void Write(const void* Data, size_t Size) = 0;
  virtual bool Connected() = 0;
  // Closes the socket without sending anything further.
  virtual void Disconnect() = 0;
  virtual std::string PeerIP() = 0;
  virtual uint16_t LocalPort() { return 0; }
  // Zero-copy file sending is only allowed on a plain socket.
  virtual bool IsTLS() { return false; }

  // Whether E is this connection's transport failing (a send or receive
  // error, the peer gone): such errors end the connection instead of
  // becoming an error answer.
  virtual bool IsConnectionError(const std::exception& E) {
    (void)E;
    return false;
  }
  // Whether E only says the peer went away (closed, reset, aborted): the
  // request loop then ends without a report.
  virtual bool IsPeerGone(const std::exception& E) {
    (void)E;
    return false;
  }
  // The TCP runtime's context behind this connection, if there is one.
  virtual TkstTCPContext* TCPContext() { return nullptr; }

  void Write(const std::string& Text) { Write(Text.data(), Text.size()); }
};

}  // namespace kst
