/*
 * Turns errno values and printf-style formats into the runtime's error texts, and throws the
 * socket and bind exceptions carrying that text and the code.
 */
#include "transport/kstTCP_Exceptions.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kst {

std::string TCPErrorText(int Code) {
  char text[256];
  // GNU strerror_r returns the text, which may not be the buffer.
  const char* message = strerror_r(Code, text, sizeof text);
  return message ? message : "";
}

std::string TCPFormat(const char* Fmt, ...) {
  va_list args;
  va_start(args, Fmt);
  va_list copy;
  va_copy(copy, args);
  // A first pass on a copy of the arguments measures the text, since a va_list is used up once
  // read.
  const int needed = std::vsnprintf(nullptr, 0, Fmt, copy);
  va_end(copy);
  std::string text;
  if (needed > 0) {
    // One more byte for the terminating null vsnprintf writes; the next resize drops it.
    text.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(text.data(), text.size(), Fmt, args);
    text.resize(static_cast<size_t>(needed));
  }
  va_end(args);
  return text;
}

std::string TCPSocketErrorMessage(int Code) {
  return TCPFormat(kTCPSocketError, Code, TCPErrorText(Code).c_str());
}

void RaiseTCPSocketError(int Code) { throw TkstTCPSocketError(TCPSocketErrorMessage(Code), Code); }

void RaiseTCPCouldNotBind(int Code) {
  // Any code other than EADDRINUSE gets the system's text with a closing period.
  const std::string reason =
      Code == EADDRINUSE ? std::string(kTCPAddressInUse) : TCPErrorText(Code) + ".";
  throw TkstTCPCouldNotBindSocket(TCPFormat(kTCPCouldNotBindSocket, reason.c_str()), Code);
}

}  // namespace kst
