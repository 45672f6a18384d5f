/*
 * Implements the blocking test client declared in the header, keeping one socket, a receive buffer
 * and a peer-closed flag that every read shares. Connect resets the buffer and flag. Handshake
 * then leaves any bytes after the response head in FBuffer, and ReadFrame, RecvRaw and RecvAll
 * consume from that same buffer first. Fill is the only step that reads from the socket. Each read
 * turns its Timeout into a deadline and passes MsLeft to Fill on every pass, so several partial
 * arrivals share one wait.
 */
#include "support/kstTestWSClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

namespace kst::test {

namespace {

using TClock = std::chrono::steady_clock;

// Milliseconds until Deadline, clamped at 0: a deadline 30 ms ahead gives 30, one already passed
// gives 0, which lets poll return at once instead of treating a negative value as an infinite
// wait.
int MsLeft(TClock::time_point Deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

char LowerAscii(char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C; }

// Case-insensitive equality for ASCII letters only; strings of different length are never equal,
// so "Upgrade" matches "UPGRADE" but not "Upgrade ".
bool SameTextAscii(const std::string& A, const std::string& B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
           return LowerAscii(X) == LowerAscii(Y);
         });
}

}  // namespace

// The first two payload bytes form the code, high byte first: "\x03\xE8" gives 1000. Non-close
// frames and payloads shorter than two bytes give -1.
int TkstTestWSFrame::CloseCode() const {
  if (Opcode != kWSOpClose || Payload.size() < 2) return -1;
  return (static_cast<uint8_t>(Payload[0]) << 8) | static_cast<uint8_t>(Payload[1]);
}

// Builds the header the same way ReadFrame parses it: lengths below 126 go in the second byte, up
// to 0xFFFF as 126 plus two bytes, and larger as 127 plus eight bytes. For example, 200 becomes
// 0xFE (mask bit | 126), 0x00, 0xC8.
std::string EncodeTestFrame(uint8_t Opcode, const std::string& Payload, bool Fin, bool Masked,
                            bool Rsv1) {
  std::string out;
  out += static_cast<char>((Fin ? 0x80 : 0) | (Rsv1 ? 0x40 : 0) | (Opcode & 0x0F));
  const uint8_t maskBit = Masked ? 0x80 : 0;
  const uint64_t n = Payload.size();
  if (n < 126) {
    out += static_cast<char>(maskBit | n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  }
  if (!Masked) return out + Payload;
  // One generator per thread, seeded once, so each masked frame gets a fresh four-byte key without
  // reseeding.
  static thread_local std::mt19937 random(std::random_device{}());
  uint8_t key[4];
  for (auto& b : key) b = static_cast<uint8_t>(random());
  out.append(reinterpret_cast<const char*>(key), 4);
  // Payload byte i is XORed with key byte i % 4, the same rule ReadFrame uses to unmask.
  for (size_t i = 0; i < Payload.size(); ++i)
    out += static_cast<char>(static_cast<uint8_t>(Payload[i]) ^ key[i % 4]);
  return out;
}

TkstTestWSClient::~TkstTestWSClient() { Close(); }

// Clears the peer-closed flag and leftover bytes before connecting, so state from an earlier
// connection cannot satisfy the reads on a new one.
bool TkstTestWSClient::Connect(const std::string& IP, uint16_t Port) {
  Close();
  FPeerClosed = false;
  FBuffer.clear();
  sockaddr_storage address{};
  socklen_t length;
  // Any colon selects IPv6; text that inet_pton rejects fails before a socket is created.
  if (IP.find(':') != std::string::npos) {
    auto& a = reinterpret_cast<sockaddr_in6&>(address);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(Port);
    if (inet_pton(AF_INET6, IP.c_str(), &a.sin6_addr) != 1) return false;
    length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(address);
    a.sin_family = AF_INET;
    a.sin_port = htons(Port);
    if (inet_pton(AF_INET, IP.c_str(), &a.sin_addr) != 1) return false;
    length = sizeof a;
  }
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return false;
  }
  FFd = fd;
  return true;
}

// Uses the fixed sample key, so a test can compare the server's Sec-WebSocket-Accept with
// kWSSampleAccept. Protocols and Extensions are left out when empty, and ExtraHeaders are appended
// verbatim, each given its own CRLF.
std::string TkstTestWSClient::UpgradeRequest(const std::string& Path, const std::string& Protocols,
                                             const std::string& Extensions,
                                             const std::vector<std::string>& ExtraHeaders) {
  std::string request = "GET " + Path + " HTTP/1.1\r\n";
  request += "Host: 127.0.0.1\r\n";
  request += "Upgrade: websocket\r\n";
  request += "Connection: Upgrade\r\n";
  request += std::string("Sec-WebSocket-Key: ") + kWSSampleKey + "\r\n";
  request += "Sec-WebSocket-Version: 13\r\n";
  if (!Protocols.empty()) request += "Sec-WebSocket-Protocol: " + Protocols + "\r\n";
  if (!Extensions.empty()) request += "Sec-WebSocket-Extensions: " + Extensions + "\r\n";
  for (const auto& line : ExtraHeaders) request += line + "\r\n";
  return request;
}

int TkstTestWSClient::Handshake(const std::string& Path, const std::string& Protocols,
                                const std::string& Extensions,
                                const std::vector<std::string>& ExtraHeaders) {
  // The extra "\r\n" is the empty line that ends the request head.
  SendRaw(UpgradeRequest(Path, Protocols, Extensions, ExtraHeaders) + "\r\n");
  return ReadResponseHead();
}

// Blocks until the buffer holds "\r\n\r\n", or until the deadline passes or the peer closes.
int TkstTestWSClient::ReadResponseHead(std::chrono::milliseconds Timeout) {
  FResponseHead.clear();
  const auto deadline = TClock::now() + Timeout;
  size_t end;
  while ((end = FBuffer.find("\r\n\r\n")) == std::string::npos) {
    if (TClock::now() >= deadline || !Fill(MsLeft(deadline))) {
      // When Fill fails, bytes already appended may still complete the head, so the search is
      // repeated once before giving up with 0.
      if (FBuffer.find("\r\n\r\n") != std::string::npos) continue;
      return 0;
    }
  }
  FResponseHead = FBuffer.substr(0, end + 4);
  FBuffer.erase(0, end + 4);
  // "HTTP/1.1 101 Switching Protocols"
  const size_t blank = FResponseHead.find(' ');
  if (blank == std::string::npos) return 0;
  // The status is read with atoi after the first space: "HTTP/1.1 101 Switching Protocols" gives
  // 101, and non-numeric text gives 0.
  return std::atoi(FResponseHead.c_str() + blank + 1);
}

// Skips the status line, then walks the head one CRLF-terminated line at a time. The empty line
// that ends the head stops the loop through the size check. Only spaces after the colon are
// stripped; trailing text is kept as is.
std::string TkstTestWSClient::ResponseHeader(const std::string& Name) const {
  size_t start = FResponseHead.find("\r\n");
  while (start != std::string::npos && start + 2 < FResponseHead.size()) {
    start += 2;
    const size_t end = FResponseHead.find("\r\n", start);
    const std::string line = FResponseHead.substr(start, end - start);
    const size_t colon = line.find(':');
    if (colon != std::string::npos && SameTextAscii(line.substr(0, colon), Name)) {
      size_t value = colon + 1;
      while (value < line.size() && line[value] == ' ') ++value;
      return line.substr(value);
    }
    start = end;
  }
  return {};
}

// Retries partial sends and EINTR, and stops silently on any other error or once the socket is
// closed. MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE.
void TkstTestWSClient::SendRaw(const std::string& Bytes) {
  size_t done = 0;
  while (FFd >= 0 && done < Bytes.size()) {
    const ssize_t n = ::send(FFd, Bytes.data() + done, Bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void TkstTestWSClient::SendFrame(uint8_t Opcode, const std::string& Payload, bool Fin, bool Masked,
                                 bool Rsv1) {
  SendRaw(EncodeTestFrame(Opcode, Payload, Fin, Masked, Rsv1));
}

// A negative Code sends an empty close payload, and the Reason is dropped with it. Otherwise the
// code goes first, high byte first: 1000 is sent as 0x03 0xE8.
void TkstTestWSClient::SendClose(int Code, const std::string& Reason) {
  std::string payload;
  if (Code >= 0) {
    payload += static_cast<char>((Code >> 8) & 0xFF);
    payload += static_cast<char>(Code & 0xFF);
    payload += Reason;
  }
  SendFrame(kWSOpClose, payload);
}

// Return values: true after data arrived or after a wait that simply timed out (TimeoutMs >= 0);
// false when the peer closed, recv failed, poll failed, or TimeoutMs < 0 found nothing readable. A
// negative TimeoutMs polls with 0, so it never blocks.
bool TkstTestWSClient::Fill(int TimeoutMs) {
  if (FFd < 0 || FPeerClosed) return false;
  pollfd p{FFd, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&p, 1, TimeoutMs < 0 ? 0 : TimeoutMs)) < 0 && errno == EINTR) {
  }
  if (ready <= 0) return ready == 0 && TimeoutMs >= 0 ? true : false;
  char chunk[16384];
  const ssize_t n = ::recv(FFd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n > 0) {
    FBuffer.append(chunk, static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  // Both end of stream (n == 0) and hard errors such as a reset land here; the flag sticks, so
  // every later Fill returns false.
  FPeerClosed = true;
  return false;
}

// A frame is taken only when the header, any mask key and the whole payload are buffered.
// Otherwise the bytes stay untouched and Fill adds more. Frames from the server are unmasked too
// when their mask bit is set.
bool TkstTestWSClient::ReadFrame(TkstTestWSFrame& Frame, std::chrono::milliseconds Timeout) {
  const auto deadline = TClock::now() + Timeout;
  for (;;) {
    // Try to parse a whole frame from the buffer.
    if (FBuffer.size() >= 2) {
      const auto* b = reinterpret_cast<const uint8_t*>(FBuffer.data());
      size_t pos = 2;
      uint64_t length = b[1] & 0x7F;
      const bool masked = (b[1] & 0x80) != 0;
      bool complete = true;
      if (length == 126) {
        if (FBuffer.size() < 4) {
          complete = false;
        } else {
          length = (uint64_t{b[2]} << 8) | b[3];
          pos = 4;
        }
      } else if (length == 127) {
        if (FBuffer.size() < 10) {
          complete = false;
        } else {
          length = 0;
          for (int i = 0; i < 8; ++i) length = (length << 8) | b[2 + i];
          pos = 10;
        }
      }
      if (complete && FBuffer.size() >= pos + (masked ? 4 : 0) + length) {
        uint8_t key[4] = {0, 0, 0, 0};
        if (masked) {
          std::copy(b + pos, b + pos + 4, key);
          pos += 4;
        }
        Frame.Opcode = b[0] & 0x0F;
        Frame.Fin = (b[0] & 0x80) != 0;
        Frame.Rsv1 = (b[0] & 0x40) != 0;
        Frame.Masked = masked;
        Frame.Payload = FBuffer.substr(pos, static_cast<size_t>(length));
        if (masked)
          for (size_t i = 0; i < Frame.Payload.size(); ++i)
            Frame.Payload[i] =
                static_cast<char>(static_cast<uint8_t>(Frame.Payload[i]) ^ key[i % 4]);
        FBuffer.erase(0, pos + static_cast<size_t>(length));
        return true;
      }
    }
    // Fill returning true after a wait with no data leads back here, so the deadline check is what
    // ends an idle wait.
    if (TClock::now() >= deadline) return false;
    if (!Fill(MsLeft(deadline))) return false;
  }
}

// Skips ping, pong and any other opcodes. A close frame ends the loop with false but stays in
// Frame, so the caller can still read its CloseCode.
bool TkstTestWSClient::ReadMessage(TkstTestWSFrame& Frame, std::chrono::milliseconds Timeout) {
  const auto deadline = TClock::now() + Timeout;
  while (ReadFrame(Frame, std::chrono::milliseconds(MsLeft(deadline)))) {
    if (Frame.Opcode == kWSOpText || Frame.Opcode == kWSOpBinary ||
        Frame.Opcode == kWSOpContinuation)
      return true;
    if (Frame.Opcode == kWSOpClose) return false;
  }
  return false;
}

// May return fewer than Count bytes when the wait runs out or the peer closes; only the returned
// bytes are removed from the buffer.
std::string TkstTestWSClient::RecvRaw(size_t Count, std::chrono::milliseconds Timeout) {
  const auto deadline = TClock::now() + Timeout;
  while (FBuffer.size() < Count && TClock::now() < deadline) {
    if (!Fill(MsLeft(deadline))) break;
  }
  const std::string out = FBuffer.substr(0, std::min(Count, FBuffer.size()));
  FBuffer.erase(0, out.size());
  return out;
}

// Collects until the peer closes or the deadline passes, then hands over the whole buffer and
// leaves it empty.
std::string TkstTestWSClient::RecvAll(std::chrono::milliseconds Timeout) {
  const auto deadline = TClock::now() + Timeout;
  while (TClock::now() < deadline && Fill(MsLeft(deadline))) {
  }
  std::string out;
  out.swap(FBuffer);
  return out;
}

// Received data is thrown away on each pass, so only the closing of the stream matters.
bool TkstTestWSClient::WaitClosed(std::chrono::milliseconds Timeout) {
  const auto deadline = TClock::now() + Timeout;
  while (!FPeerClosed && TClock::now() < deadline) {
    Fill(MsLeft(deadline));
    FBuffer.clear();
  }
  return FPeerClosed;
}

// Fill(-1) never waits, and the zero-timeout poll keeps the loop draining only while more bytes
// are already readable. The result reflects just what has arrived so far.
bool TkstTestWSClient::PeerClosedNow() {
  while (Fill(-1) && !FPeerClosed) {
    pollfd p{FFd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
  }
  return FPeerClosed;
}

// shutdown sends a FIN before close; setting FFd to -1 makes a second call, such as the
// destructor's, do nothing.
void TkstTestWSClient::Close() {
  if (FFd < 0) return;
  ::shutdown(FFd, SHUT_RDWR);
  ::close(FFd);
  FFd = -1;
}

void TkstTestWSClient::Reset() {
  if (FFd < 0) return;
  // Linger on with a zero timeout makes close discard unsent data and send a reset instead of a
  // FIN.
  linger option{1, 0};
  ::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  ::close(FFd);
  FFd = -1;
}

}  // namespace kst::test
