/*
 * Wraps one TCP socket descriptor for a server. A listening binding goes through AllocateSocket,
 * SetReuseAddress, Bind (a fixed port or the first free port of a range) and Listen in that order,
 * and Accept then returns client descriptors that new handles take over together with their
 * addresses. Accept, Recv, the send calls, Wait, SetSockOpt and Shutdown read FFd once under a
 * shared FFdLock; CloseSocket takes the lock exclusively to close. Free helpers validate port
 * numbers, keep the list of bindings and pre-grow the process's descriptor table.
 */
#include "transport/kstTCP_Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/kstBase_Exceptions.h"
#include "base/kstWebSocket_Helpers.h"
#include "transport/kstTCP_Exceptions.h"

namespace kst {

namespace {

constexpr int kMaxKeepAliveSeconds = 32767;  // the kernel's limit for both values

// Any version other than ipV6 maps to AF_INET.
int FamilyOf(TwsIPVersion Version) { return Version == ipV6 ? AF_INET6 : AF_INET; }

// Text address and port of a socket address.
void AddressText(const sockaddr_storage& Address, std::string& IP, uint16_t& Port) {
  // Zero-filled, so for an unknown family IP ends up empty.
  char text[INET6_ADDRSTRLEN] = {};
  if (Address.ss_family == AF_INET6) {
    // sockaddr_storage is large and aligned enough for either address type, so the cast reads the
    // family's own layout.
    const auto& a = reinterpret_cast<const sockaddr_in6&>(Address);
    inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    Port = ntohs(a.sin6_port);
  } else if (Address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(Address);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    Port = ntohs(a.sin_port);
  } else {
    Port = 0;  // a socket pair in tests has no IP address
  }
  IP = text;
}

[[noreturn]] void RaiseHandleError(int Code) {
  throw TkstTCPSocketHandleError(TCPSocketErrorMessage(Code), Code);
}

[[noreturn]] void RaiseNotAllocated() { throw TkstTCPSocketHandleError(kTCPSocketNotAllocated); }

// Resets the eventfd counter, retrying only on EINTR; any other failure ends the loop and is
// ignored.
void DrainEventFd(int Fd) {
  eventfd_t value;
  while (eventfd_read(Fd, &value) < 0 && errno == EINTR) {
  }
}

}  // namespace

// Both getsockname and getpeername are asked here, so the port and IP version come from the socket
// itself rather than from a listener.
TkstTCPSocketHandle::TkstTCPSocketHandle(int AcceptedFd) : FFd(AcceptedFd) { ReadAddresses(); }

// exchange(-1) makes the close happen at most once, even after CloseSocket has already stored -1.
TkstTCPSocketHandle::~TkstTCPSocketHandle() {
  const int fd = FFd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

// Setting the same version is allowed while open; only a change raises, because AllocateSocket
// fixes the family when it creates the descriptor.
void TkstTCPSocketHandle::SetIPVersion(TwsIPVersion Value) {
  if (Value == FIPVersion) return;
  if (HandleAllocated()) throw TkstTCPCannotSetIPVersionWhenConnected(kTCPCannotSetIPVersion);
  FIPVersion = Value;
}

TkstTCPSocketHandle::TkstTCPSocketHandle(int AcceptedFd, const sockaddr_storage& Peer,
                                         const TkstTCPSocketHandle& Listener)
    : FFd(AcceptedFd), FPort(Listener.FPort), FIPVersion(Listener.FIPVersion) {
  AddressText(Peer, FPeerIP, FPeerPort);
  // A listener bound to one address accepts on that address only.
  if (Listener.FIP.empty() || Listener.FLocalIPLazy)
    FLocalIPLazy = true;
  else
    FIP = Listener.FIP;
}

// Runs at most once, through call_once in IP(). The shared lock keeps the descriptor from being
// closed mid-call; if it is closed or getsockname fails, FIP stays empty. The port read here is
// discarded because FPort already holds the listener's.
void TkstTCPSocketHandle::ReadLocalIP() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  std::shared_lock guard(FFdLock);
  uint16_t port = 0;
  if (FFd.load() >= 0 &&
      getsockname(FFd.load(), reinterpret_cast<sockaddr*>(&address), &length) == 0)
    AddressText(address, FIP, port);
}

// Takes no lock, since it runs only from the constructor before the handle is shared. A failed
// call leaves the defaults: ipV4, empty strings and port 0.
void TkstTCPSocketHandle::ReadAddresses() {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int fd = FFd.load();
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    AddressText(address, FIP, FPort);
    FIPVersion = address.ss_family == AF_INET6 ? ipV6 : ipV4;
  }
  // Reset because getsockname shrank length to the local address size, which could truncate the
  // peer address.
  address = {};
  length = sizeof address;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    AddressText(address, FPeerIP, FPeerPort);
}

// Returns early when a descriptor exists, so a second call keeps the current socket and its
// options.
void TkstTCPSocketHandle::AllocateSocket() {
  if (HandleAllocated()) return;
  const int fd = ::socket(FamilyOf(FIPVersion), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) RaiseHandleError(errno);
  if (FIPVersion == ipV6) {
    // The IPv4 binding of the same port needs the v6 socket to stay v6 only.
    const int on = 1;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0) {
      // errno is saved before close, which may overwrite it.
      const int error = errno;
      ::close(fd);
      RaiseHandleError(error);
    }
  }
  // Stored only after every option has succeeded, so a failure leaves the handle unallocated.
  FFd.store(fd);
}

void TkstTCPSocketHandle::SetReuseAddress() { SetSockOpt(SOL_SOCKET, SO_REUSEADDR, 1); }

// AI_NUMERICHOST requires FIP to be a literal address, so a host name fails and raises
// kTCPInvalidIPAddress. An empty FIP with AI_PASSIVE gives the family's wildcard address. Only the
// first result is bound.
void TkstTCPSocketHandle::BindTo(uint16_t Port) {
  addrinfo hints{};
  hints.ai_family = FamilyOf(FIPVersion);
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(Port);
  const int status =
      getaddrinfo(FIP.empty() ? nullptr : FIP.c_str(), service.c_str(), &hints, &found);
  if (status != 0 || !found)
    throw TkstTCPSocketHandleError(TCPFormat(kTCPInvalidIPAddress, FIP.c_str()));
  const int result = ::bind(FFd.load(), found->ai_addr, found->ai_addrlen);
  // Read right after bind, before freeaddrinfo can change errno.
  const int error = errno;
  freeaddrinfo(found);
  if (result < 0) RaiseTCPCouldNotBind(error);
}

// Example: FPort 0 with range 8000..8002; EADDRINUSE on 8000 moves the loop on to 8001, while any
// error other than EADDRINUSE or EACCES escapes at once.
void TkstTCPSocketHandle::Bind() {
  if (!HandleAllocated()) RaiseNotAllocated();
  if (FPort == 0 && (FPortMin != 0 || FPortMax != 0)) {
    if (FPortMin > FPortMax)
      throw TkstTCPInvalidPortRange(TCPFormat(kTCPInvalidPortRange, FPortMin, FPortMax));
    bool bound = false;
    // The counter is uint32_t so that a FPortMax of 65535 ends the loop instead of wrapping back
    // to 0.
    for (uint32_t port = FPortMin; port <= FPortMax && !bound; ++port) {
      try {
        BindTo(static_cast<uint16_t>(port));
        bound = true;
      } catch (const TkstTCPCouldNotBindSocket& E) {
        if (E.ErrorCode() != EADDRINUSE && E.ErrorCode() != EACCES) throw;
      }
    }
    if (!bound)
      throw TkstTCPCanNotBindPortInRange(TCPFormat(kTCPCanNotBindPortInRange, FPortMin, FPortMax));
  } else {
    BindTo(FPort);
  }
  // Port 0 asked the kernel for one; report the port actually taken.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // If getsockname fails, FPort keeps the requested value.
  if (getsockname(FFd.load(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    std::string ip;
    AddressText(address, ip, FPort);
  }
}

// A Backlog of 0 or below asks for SOMAXCONN.
void TkstTCPSocketHandle::Listen(int Backlog) {
  if (!HandleAllocated()) RaiseNotAllocated();
  const int fd = FFd.load();
  // Non-blocking, so an accept after poll never hangs when the client has
  // already gone again.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) RaiseTCPSocketError(errno);
  if (::listen(fd, Backlog > 0 ? Backlog : SOMAXCONN) < 0) RaiseTCPSocketError(errno);
}

// With Peer null the length pointer is null too, so no address is written. A closed handle gives
// -1 with EBADF.
int TkstTCPSocketHandle::Accept(int& Error, sockaddr_storage* Peer) {
  std::shared_lock guard(FFdLock);
  const int fd = FFd.load();
  if (fd < 0) {
    Error = EBADF;
    return -1;
  }
  for (;;) {
    // Reset on each turn because accept4 writes the actual address length back into it.
    socklen_t length = sizeof(sockaddr_storage);
    const int client =
        ::accept4(fd, reinterpret_cast<sockaddr*>(Peer), Peer ? &length : nullptr, SOCK_CLOEXEC);
    if (client >= 0) return client;
    if (errno == EINTR) continue;
    Error = errno;
    return -1;
  }
}

void TkstTCPSocketHandle::SetSockOpt(int Level, int Option, int Value) {
  std::shared_lock guard(FFdLock);
  const int fd = FFd.load();
  if (fd < 0) RaiseNotAllocated();
  int result;
  // Example: Value 2500 gives tv_sec 2 and tv_usec 500000; a negative Value becomes 0, which for
  // these options means no time-out.
  if (Level == SOL_SOCKET && (Option == SO_SNDTIMEO || Option == SO_RCVTIMEO)) {
    timeval time{};
    const int ms = std::max(Value, 0);
    time.tv_sec = ms / 1000;
    time.tv_usec = (ms % 1000) * 1000;
    result = setsockopt(fd, Level, Option, &time, sizeof time);
  } else {
    result = setsockopt(fd, Level, Option, &Value, sizeof Value);
  }
  if (result < 0) RaiseTCPSocketError(errno);
}

void TkstTCPSocketHandle::SetSendTimeout(int Milliseconds) {
  SetSockOpt(SOL_SOCKET, SO_SNDTIMEO, Milliseconds);
}

void TkstTCPSocketHandle::SetKeepAliveValues(bool Enabled, int TimeMs, int IntervalMs) {
  SetSockOpt(SOL_SOCKET, SO_KEEPALIVE, Enabled ? 1 : 0);
  if (!Enabled) return;
  // Example: TimeMs 4500 gives 4 seconds, and 200 gives 0, which is clamped up to 1.
  auto seconds = [](int Ms) { return std::clamp(Ms / 1000, 1, kMaxKeepAliveSeconds); };
  SetSockOpt(IPPROTO_TCP, TCP_KEEPIDLE, seconds(TimeMs));
  SetSockOpt(IPPROTO_TCP, TCP_KEEPINTVL, seconds(IntervalMs));
}

void TkstTCPSocketHandle::SetNagle(bool Enabled) {
  // TCP_NODELAY is the inverse of Nagle, so enabling Nagle writes 0.
  SetSockOpt(IPPROTO_TCP, TCP_NODELAY, Enabled ? 0 : 1);
}

ptrdiff_t TkstTCPSocketHandle::Recv(uint8_t* Data, size_t Size) {
  std::shared_lock guard(FFdLock);
  const int fd = FFd.load();
  if (fd < 0) throw TkstTCPClosedSocket(kTCPClosedSocket);
  for (;;) {
    // MSG_DONTWAIT makes this one call non-blocking whatever mode the descriptor is in.
    const ssize_t n = ::recv(fd, Data, Size, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    RaiseTCPSocketError(errno);
  }
}

void TkstTCPSocketHandle::Send(const uint8_t* Data, size_t Size) {
  std::shared_lock guard(FFdLock);
  const int fd = FFd.load();
  if (fd < 0) throw TkstTCPClosedSocket(kTCPClosedSocket);
  while (Size > 0) {
    // MSG_NOSIGNAL: a peer that has gone gives EPIPE instead of killing the process.
    const ssize_t n = ::send(fd, Data, Size, MSG_NOSIGNAL);
    // A short send advances Data and loops for the rest.
    if (n > 0) {
      Data += n;
      Size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A blocking socket only says EAGAIN when its send time-out ran out.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) RaiseTCPSocketError(ETIMEDOUT);
    // A return of 0 with bytes still left is treated as a broken pipe.
    RaiseTCPSocketError(n < 0 ? errno : EPIPE);
  }
}

TkstTCPWaitResult TkstTCPSocketHandle::WaitReadable(int TimeoutMs, int WakeFd) {
  short revents = 0;
  return Wait(POLLIN, TimeoutMs, WakeFd, revents);
}

size_t TkstTCPSocketHandle::SendSome(const uint8_t* Data, size_t Size) {
  return SendSomeParts(&Data, &Size, 1);
}

size_t TkstTCPSocketHandle::SendSomeParts(const uint8_t* const* Data, const size_t* Size,
                                          int Count) {
  // Empty pieces are left out, so a call whose pieces are all empty returns 0 without calling
  // sendmsg, once the descriptor check has passed.
  iovec parts[kMaxSendParts];
  int first = 0;
  int used = 0;
  for (int i = 0; i < Count && used < kMaxSendParts; ++i)
    if (Size[i] > 0) parts[used++] = {const_cast<uint8_t*>(Data[i]), Size[i]};
  std::shared_lock guard(FFdLock);
  const int fd = FFd.load();
  if (fd < 0) throw TkstTCPClosedSocket(kTCPClosedSocket);
  size_t sent = 0;
  while (first < used) {
    msghdr message{};
    message.msg_iov = parts + first;
    message.msg_iovlen = static_cast<size_t>(used - first);
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // A full send buffer ends the call early with the count sent so far, which is below the total.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) RaiseTCPSocketError(n < 0 ? errno : EPIPE);
    sent += static_cast<size_t>(n);
    // Past the pieces that went whole, into the one that went in part.
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      iovec& part = parts[first];
      const size_t take = std::min(left, part.iov_len);
      part.iov_base = static_cast<uint8_t*>(part.iov_base) + take;
      part.iov_len -= take;
      left -= take;
      if (part.iov_len == 0) ++first;
    }
  }
  return sent;
}

TkstTCPWaitResult TkstTCPSocketHandle::Wait(short Events, int TimeoutMs, int WakeFd,
                                            short& Revents) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so a retry after EINTR waits only the remaining time. A negative
  // TimeoutMs skips it and polls with -1.
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(TimeoutMs, 0));
  Revents = 0;
  std::shared_lock guard(FFdLock);
  const int fd = FFd.load();
  if (fd < 0) return TkstTCPWaitResult::wrClosed;
  // The WakeFd entry reaches poll only when WakeFd >= 0, through nfds of 2 instead of 1.
  pollfd fds[2] = {{fd, Events, 0}, {WakeFd, POLLIN, 0}};
  for (;;) {
    int wait = -1;
    if (TimeoutMs >= 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = static_cast<int>(std::max<long long>(left, 0));
    }
    const int n = ::poll(fds, WakeFd >= 0 ? 2 : 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseTCPSocketError(errno);
    }
    if (n == 0) return TkstTCPWaitResult::wrTimeout;
    Revents = fds[0].revents;
    if (WakeFd >= 0 && (fds[1].revents & POLLIN)) {
      DrainEventFd(WakeFd);
      // Socket events win: when both fired, the wake descriptor is still drained and the result is
      // wrReady or wrClosed.
      if (Revents == 0) return TkstTCPWaitResult::wrWoken;
    }
    // POLLNVAL means the descriptor number is no longer open.
    if (Revents & POLLNVAL) return TkstTCPWaitResult::wrClosed;
    return TkstTCPWaitResult::wrReady;
  }
}

void TkstTCPSocketHandle::CloseSocket() {
  if (FFd.load() < 0) return;
  // try_lock succeeds only when no thread holds the lock shared, so the descriptor can be closed
  // directly.
  if (FFdLock.try_lock()) {
    // Nobody else uses it now, nor can: closing sends what closing a
    // shut-down socket would.
    std::unique_lock guard(FFdLock, std::adopt_lock);
    const int fd = FFd.exchange(-1);
    if (fd >= 0) ::close(fd);
    return;
  }
  {
    // The shutdown under a shared lock wakes threads blocked in poll or send on this socket, so
    // they release their shared locks and the exclusive lock below can be taken.
    std::shared_lock guard(FFdLock);
    const int fd = FFd.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  std::unique_lock guard(FFdLock);
  // exchange covers a concurrent CloseSocket that closed it in between, so close runs only once.
  const int fd = FFd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

// Unlike CloseSocket, this leaves FFd unchanged and the descriptor open.
void TkstTCPSocketHandle::Shutdown() {
  std::shared_lock guard(FFdLock);
  const int fd = FFd.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Any failure to open the probe socket counts as unavailable.
bool TkstTCPSocketHandle::IPv6Available() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

uint16_t PortNumber(long long Value, std::string_view Text) {
  if (Value < 0 || Value > UINT16_MAX) {
    const std::string number = std::to_string(Value);
    // The message shows Text when one is given, otherwise the decimal number; only Value decides
    // validity.
    throw TkstConvertError(FormatText(kInvalidPortNumber, {Text.empty() ? number : Text}));
  }
  return static_cast<uint16_t>(Value);
}

// Handles are held through unique_ptr, so returned references stay valid when the vector grows.
TkstTCPSocketHandle& TkstTCPBindings::Add() {
  FItems.push_back(std::make_unique<TkstTCPSocketHandle>());
  FItems.back()->SetPort(FDefaultPort);
  return *FItems.back();
}

TkstTCPSocketHandle& TkstTCPBindings::Add(const std::string& IP, long long Port,
                                          TwsIPVersion Version) {
  // The port is checked before anything is added, so a bad port leaves the list unchanged.
  const uint16_t port = PortNumber(Port);
  TkstTCPSocketHandle& binding = Add();
  binding.SetIP(IP);
  binding.SetPort(port);
  // The new handle has no socket yet, so SetIPVersion cannot raise here.
  binding.SetIPVersion(Version);
  return binding;
}

void TkstTCPBindings::Delete(size_t Index) {
  (void)FItems.at(Index);  // out_of_range for a bad index
  FItems.erase(FItems.begin() + static_cast<ptrdiff_t>(Index));
}

// Example: Count 4096 with a soft limit of 1024 gives room 1024, so the duplicate is asked for at
// descriptor 1023 or above.
void ReserveDescriptorTable(size_t Count) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const size_t room = limit.rlim_cur == RLIM_INFINITY
                          ? Count
                          : std::min<size_t>(Count, static_cast<size_t>(limit.rlim_cur));
  // Below 2 there is nothing worth growing.
  if (room < 2) return;
  // The lowest free descriptor at or above the last one makes the table
  // that large; closing it keeps the table.
  const int source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (source < 0) return;
  // If no descriptor at or above room - 1 can be made, this fails and the table stays as it was.
  const int top = fcntl(source, F_DUPFD_CLOEXEC, static_cast<int>(room - 1));
  if (top >= 0) ::close(top);
  ::close(source);
}

}  // namespace kst
