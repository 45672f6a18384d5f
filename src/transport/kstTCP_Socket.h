#pragma once
// One socket and its addresses: a listening binding of the server, or an
// accepted connection. The handle owns the descriptor.
//
// Threads: a listening handle is set up and closed by the thread that
// activates the server and used by its listener thread in between. An
// accepted handle is shared: the worker reads, any thread may write or close.
// Its descriptor is guarded by FFdLock: every call that uses the descriptor
// holds it shared, CloseSocket holds it exclusively, so a descriptor number is
// never closed (and reused by the kernel) under a thread still using it.
// CloseSocket, while another thread uses the socket, first shuts it down,
// which wakes every thread blocked in poll or send on it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/kstBase_Types.h"

struct sockaddr_storage;

namespace kst {

// Wait without bound (a read time-out of this value or below 0).
inline constexpr int kTCPInfiniteTimeout = -1;

enum class TkstTCPWaitResult : uint8_t {
  wrReady,    // the socket is readable, or has hung up or failed (a read tells which)
  wrTimeout,  // the time given passed
  wrWoken,    // the wake descriptor fired
  wrClosed    // the socket was closed on this side
};

class TkstTCPSocketHandle {
 public:
  TkstTCPSocketHandle() = default;
  // Takes over an accepted descriptor and reads both of its addresses.
  explicit TkstTCPSocketHandle(int AcceptedFd);
  // Takes over a descriptor that Listener accepted from Peer: the local
  // port and IP version are the listener's, and a wildcard listener's local
  // IP is asked of the system when first wanted.
  TkstTCPSocketHandle(int AcceptedFd, const sockaddr_storage& Peer,
                      const TkstTCPSocketHandle& Listener);
  ~TkstTCPSocketHandle();
  TkstTCPSocketHandle(const TkstTCPSocketHandle&) = delete;
  TkstTCPSocketHandle& operator=(const TkstTCPSocketHandle&) = delete;

  // Local side. Empty IP = every address of the IP version.
  const std::string& IP() const {
    if (FLocalIPLazy) std::call_once(FLocalIPOnce, [this] { ReadLocalIP(); });
    return FIP;
  }
  void SetIP(const std::string& Value) { FIP = Value; }
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t Value) { FPort = Value; }
  TwsIPVersion IPVersion() const { return FIPVersion; }
  // Raises TkstTCPCannotSetIPVersionWhenConnected while a socket is open.
  void SetIPVersion(TwsIPVersion Value);
  // With Port 0 and a range set, Bind takes the first free port of the range.
  uint16_t PortMin() const { return FPortMin; }
  uint16_t PortMax() const { return FPortMax; }
  void SetPortRange(uint16_t Min, uint16_t Max) {
    FPortMin = Min;
    FPortMax = Max;
  }

  // Peer side of an accepted socket (empty / 0 on a listener).
  const std::string& PeerIP() const { return FPeerIP; }
  uint16_t PeerPort() const { return FPeerPort; }

  bool HandleAllocated() const { return FFd.load() >= 0; }
  int Handle() const { return FFd.load(); }

  // Listening side, in this order. A failure raises and leaves the socket as
  // it was, so the caller can close it.
  void AllocateSocket();
  void SetReuseAddress();
  void Bind();
  void Listen(int Backlog);
  // Takes one pending connection without blocking: the new descriptor, or -1
  // with Error set to errno (EAGAIN when none is pending). Peer, when given,
  // receives the client's address.
  int Accept(int& Error, sockaddr_storage* Peer = nullptr);

  // Options. SetSockOpt on SOL_SOCKET with SO_SNDTIMEO or SO_RCVTIMEO takes
  // milliseconds; any other option takes its int value as is.
  void SetSockOpt(int Level, int Option, int Value);
  void SetSendTimeout(int Milliseconds);
  // Keep-alive probes: the kernel counts in whole seconds, so both times are
  // rounded down to seconds, at least 1.
  void SetKeepAliveValues(bool Enabled, int TimeMs, int IntervalMs);
  void SetNagle(bool Enabled);

  // Data. Recv never blocks: > 0 bytes read, 0 when the peer closed, -1 when
  // nothing is ready now; a failure raises TkstTCPSocketError.
  ptrdiff_t Recv(uint8_t* Data, size_t Size);
  // Sends every byte (blocking, up to the send time-out when one is set).
  void Send(const uint8_t* Data, size_t Size);
  // Sends what the socket takes now without waiting: the bytes sent (0 when
  // its send buffer is full); a failure raises TkstTCPSocketError.
  size_t SendSome(const uint8_t* Data, size_t Size);
  // The same for up to kMaxSendParts pieces sent in order in one call: the
  // bytes sent, counted across the pieces.
  static constexpr int kMaxSendParts = 3;
  size_t SendSomeParts(const uint8_t* const* Data, const size_t* Size, int Count);
  // Waits for Events (POLLIN, POLLOUT) on the socket or input on WakeFd
  // (ignored when < 0); the socket's events come back in Revents (POLLHUP
  // and POLLERR included). TimeoutMs < 0 waits without bound. A fired WakeFd
  // is drained; wrWoken only when the socket had nothing.
  TkstTCPWaitResult Wait(short Events, int TimeoutMs, int WakeFd, short& Revents);
  // Waits for input on the socket or on WakeFd (ignored when < 0).
  // TimeoutMs < 0 waits without bound. A fired WakeFd is drained.
  TkstTCPWaitResult WaitReadable(int TimeoutMs, int WakeFd);

  // Closes the socket; while another thread uses it (blocked in poll or
  // send), shuts it down first, which wakes that thread, and waits for it to
  // leave. Any thread, any number of times.
  void CloseSocket();
  // Shuts both directions down and keeps the descriptor (an event loop that
  // watches it closes it itself). Any thread.
  void Shutdown();

  // Whether this machine can open an IPv6 socket at all.
  static bool IPv6Available();

 private:
  void ReadAddresses();
  void ReadLocalIP() const;
  void BindTo(uint16_t Port);

  std::atomic<int> FFd{-1};
  mutable std::shared_mutex FFdLock;
  mutable std::string FIP;  // filled late when FLocalIPLazy
  bool FLocalIPLazy = false;
  mutable std::once_flag FLocalIPOnce;
  uint16_t FPort = 0;
  uint16_t FPortMin = 0;
  uint16_t FPortMax = 0;
  TwsIPVersion FIPVersion = ipV4;
  std::string FPeerIP;
  uint16_t FPeerPort = 0;
};

// Grows this process's descriptor table to hold descriptors up to the
// smaller of Count and the descriptor limit, now. The kernel grows the table
// by doubling as descriptors are made, and in a process with threads each
// growth waits for a grace period of the kernel's (10 to 30 ms) inside the
// accept that needed it, which stalls every new client at 256, 512, 1024...
// The table never shrinks, so growing it once before serving costs that wait
// once. Best effort: nothing is raised.
void ReserveDescriptorTable(size_t Count);

// A port asked for that does not fit in 0..65535 is refused, never wrapped
// round onto another port.
inline constexpr char kInvalidPortNumber[] = "'%s' is not a valid port number";

// Value as a port number; raises TkstConvertError with kInvalidPortNumber
// (filled with Text, or the number when Text is empty) outside 0..65535.
uint16_t PortNumber(long long Value, std::string_view Text = {});

// The server's listening addresses. Add() starts a binding on DefaultPort, as
// the owner sets it.
class TkstTCPBindings {
 public:
  TkstTCPSocketHandle& Add();
  // Raises TkstConvertError for a Port outside 0..65535.
  TkstTCPSocketHandle& Add(const std::string& IP, long long Port, TwsIPVersion Version = ipV4);
  size_t Count() const { return FItems.size(); }
  bool Empty() const { return FItems.empty(); }
  TkstTCPSocketHandle& operator[](size_t Index) { return *FItems.at(Index); }
  const TkstTCPSocketHandle& operator[](size_t Index) const { return *FItems.at(Index); }
  void Delete(size_t Index);
  void Clear() { FItems.clear(); }

  uint16_t DefaultPort() const { return FDefaultPort; }
  void SetDefaultPort(uint16_t Value) { FDefaultPort = Value; }

 private:
  std::vector<std::unique_ptr<TkstTCPSocketHandle>> FItems;
  uint16_t FDefaultPort = 0;
};

}  // namespace kst
