#pragma once
// Loopback sockets and bounded waits for the transport tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kst::test {

inline constexpr auto kWait = std::chrono::seconds(20);

// An owned descriptor.
class TSocket {
 public:
  TSocket() = default;
  explicit TSocket(int Fd) : FFd(Fd) {}
  ~TSocket() { Close(); }
  TSocket(TSocket&& Other) noexcept : FFd(std::exchange(Other.FFd, -1)) {}
  TSocket& operator=(TSocket&& Other) noexcept {
    if (this != &Other) {
      Close();
      FFd = std::exchange(Other.FFd, -1);
    }
    return *this;
  }
  int Fd() const { return FFd; }
  int Release() { return std::exchange(FFd, -1); }
  bool Valid() const { return FFd >= 0; }
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }
  // Closes with an RST instead of a FIN.
  void Reset() {
    linger option{1, 0};
    setsockopt(FFd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    Close();
  }
  void Send(const std::string& Text) const {
    size_t done = 0;
    while (done < Text.size()) {
      const ssize_t n = ::send(FFd, Text.data() + done, Text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // Reads until Count bytes arrived, the peer closed or the wait ran out.
  std::string Recv(size_t Count) const {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (text.size() < Count && std::chrono::steady_clock::now() < deadline) {
      pollfd p{FFd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(FFd, chunk, std::min(sizeof chunk, Count - text.size()), 0);
      if (n <= 0) break;
      text.append(chunk, static_cast<size_t>(n));
    }
    return text;
  }
  // Whether the peer closed (end of stream or reset) within the wait.
  bool WaitPeerClosed() const {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{FFd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[256];
      const ssize_t n = ::recv(FFd, chunk, sizeof chunk, 0);
      if (n <= 0) return true;
    }
    return false;
  }
  // Bytes ready right now, without waiting.
  std::string RecvNow() const {
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::recv(FFd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
      text.append(chunk, static_cast<size_t>(n));
    return text;
  }

 private:
  int FFd = -1;
};

// A client connected to IP:Port; invalid when the connect failed.
inline TSocket ConnectTo(const std::string& IP, uint16_t Port) {
  sockaddr_storage address{};
  socklen_t length;
  if (IP.find(':') != std::string::npos) {
    auto& a = reinterpret_cast<sockaddr_in6&>(address);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(Port);
    if (inet_pton(AF_INET6, IP.c_str(), &a.sin6_addr) != 1) return TSocket();
    length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(address);
    a.sin_family = AF_INET;
    a.sin_port = htons(Port);
    if (inet_pton(AF_INET, IP.c_str(), &a.sin_addr) != 1) return TSocket();
    length = sizeof a;
  }
  TSocket client(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client.Valid()) return client;
  if (::connect(client.Fd(), reinterpret_cast<sockaddr*>(&address), length) != 0) return TSocket();
  return client;
}

// A connected loopback TCP pair: {accepted side, client side}.
inline std::pair<TSocket, TSocket> TcpPair() {
  TSocket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener.Fd(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener.Fd(), 1) != 0 ||
      ::getsockname(listener.Fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return {};
  TSocket client = ConnectTo("127.0.0.1", ntohs(address.sin_port));
  TSocket accepted(::accept4(listener.Fd(), nullptr, nullptr, SOCK_CLOEXEC));
  return {std::move(accepted), std::move(client)};
}

// Polls Condition until it holds or the wait runs out; returns its last value.
inline bool WaitUntil(const std::function<bool()>& Condition,
                      std::chrono::milliseconds Timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + Timeout;
  while (!Condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Events recorded from many threads, waited for by the test.
class TEventLog {
 public:
  void Add(const std::string& Event) {
    {
      std::lock_guard guard(FLock);
      FEvents.push_back(Event);
    }
    FChanged.notify_all();
  }
  std::vector<std::string> Events() const {
    std::lock_guard guard(FLock);
    return FEvents;
  }
  size_t Count(const std::string& Event) const {
    std::lock_guard guard(FLock);
    size_t n = 0;
    for (auto& e : FEvents) n += e == Event;
    return n;
  }
  // Waits until Event was recorded at least Times times.
  bool WaitFor(const std::string& Event, size_t Times = 1) const {
    std::unique_lock guard(FLock);
    return FChanged.wait_for(guard, kWait, [&] {
      size_t n = 0;
      for (auto& e : FEvents) n += e == Event;
      return n >= Times;
    });
  }

 private:
  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  std::vector<std::string> FEvents;
};

}  // namespace kst::test
