#pragma once
// Loopback harness for WebSocket connection tests.
//
// TWSLoopbackServer: a TkstTCPServer on 127.0.0.1, port 0, whose connect step
// makes a connection object (TkstWSConnection_TCP or a subclass) bound to the
// context, enabled at once as an RFC 6455 connection (no handshake), and whose
// execute step runs the connection's Execute (ReadData, FlushQueues) or a
// step the test gives.
// TWSClient: a raw client socket that sends frame bytes (whole, or one byte
// per read step of the server) and reads frames back, each wait bounded.
// Header-only: only the test programs that use it need the protocol library.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/kstBase_Types.h"
#include "protocol/kstWebSocket_Connection.h"
#include "protocol/kstWebSocket_Frame.h"
#include "transport/kstTCP_Server.h"

namespace kst::test {

inline constexpr auto kWSWait = std::chrono::seconds(20);

// Strings recorded from many threads, waited for by the test.
class TWSEvents {
 public:
  void Add(std::string Event) {
    {
      std::lock_guard Guard(FLock);
      FEvents.push_back(std::move(Event));
    }
    FChanged.notify_all();
  }
  std::vector<std::string> Events() const {
    std::lock_guard Guard(FLock);
    return FEvents;
  }
  // Waits until at least Count events were recorded.
  bool WaitCount(size_t Count) const {
    std::unique_lock Guard(FLock);
    return FChanged.wait_for(Guard, kWSWait, [&] { return FEvents.size() >= Count; });
  }
  bool WaitFor(const std::string& Event) const {
    std::unique_lock Guard(FLock);
    return FChanged.wait_for(Guard, kWSWait, [&] {
      for (const auto& Item : FEvents)
        if (Item == Event) return true;
      return false;
    });
  }
  // Waits for an event starting with Prefix and returns it (empty on time-out).
  std::string WaitPrefix(const std::string& Prefix) const {
    std::unique_lock Guard(FLock);
    std::string Found;
    FChanged.wait_for(Guard, kWSWait, [&] {
      for (const auto& Item : FEvents)
        if (Item.rfind(Prefix, 0) == 0) {
          Found = Item;
          return true;
        }
      return false;
    });
    return Found;
  }

 private:
  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  std::vector<std::string> FEvents;
};

// Lets a worker through a number of times; Open lets everyone through for good.
class TWSGate {
 public:
  void Pass() {
    std::unique_lock Guard(FLock);
    FChanged.wait(Guard, [&] { return FOpen || FPasses > 0; });
    if (!FOpen) --FPasses;
  }
  void Allow(int Passes = 1) {
    {
      std::lock_guard Guard(FLock);
      FPasses += Passes;
    }
    FChanged.notify_all();
  }
  void Open() {
    {
      std::lock_guard Guard(FLock);
      FOpen = true;
    }
    FChanged.notify_all();
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  int FPasses = 0;
  bool FOpen = false;
};

// Polls Condition (a cheap read) until it holds or the wait runs out.
inline bool WaitUntil(const std::function<bool()>& Condition) {
  const auto Deadline = std::chrono::steady_clock::now() + kWSWait;
  while (!Condition()) {
    if (std::chrono::steady_clock::now() >= Deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

template <class TConnection = TkstWSConnection_TCP>
class TWSLoopbackServer {
 public:
  using TSetup = std::function<void(TConnection&)>;
  // One execute pass; returns whether the connection goes on.
  using TExecute = std::function<bool(TConnection&)>;

  explicit TWSLoopbackServer(TSetup Setup = {}, TExecute Execute = {})
      : FSetup(std::move(Setup)), FExecute(std::move(Execute)) {
    FServer.Bindings().Add("127.0.0.1", 0, ipV4);
    FServer.OnConnect = [this](TkstTCPContext& Context) {
      auto Connection = std::make_shared<TConnection>();
      Connection->SetContext(Context.shared_from_this());
      Connection->SetTransport(trpRFC6455);
      Connection->SetEnabled(true);
      if (FSetup) FSetup(*Connection);
      Context.SetData(Connection);
      {
        std::lock_guard Guard(FLock);
        FConnections.push_back(Connection);
      }
      FChanged.notify_all();
    };
    FServer.OnExecute = [this](TkstTCPContext& Context) {
      auto Connection = Context.DataAs<TConnection>();
      if (!Connection) return;
      if (FExecute)
        FExecute(*Connection);
      else
        Connection->Execute(true);
    };
    FServer.OnException = [this](TkstTCPContext&, const std::exception& E) {
      Events.Add(std::string("exception:") + E.what());
    };
    FServer.OnDisconnect = [this](TkstTCPContext&) { Events.Add("disconnect"); };
    FServer.SetActive(true);
  }
  ~TWSLoopbackServer() {
    Gate.Open();
    FServer.SetActive(false);
  }
  TWSLoopbackServer(const TWSLoopbackServer&) = delete;
  TWSLoopbackServer& operator=(const TWSLoopbackServer&) = delete;

  uint16_t Port() { return FServer.Bindings()[0].Port(); }
  // The Index-th accepted connection, waiting for it.
  std::shared_ptr<TConnection> WaitConnection(size_t Index = 0) {
    std::unique_lock Guard(FLock);
    FChanged.wait_for(Guard, kWSWait, [&] { return FConnections.size() > Index; });
    return FConnections.size() > Index ? FConnections[Index] : nullptr;
  }

  // "exception:<message>" and "disconnect", from the workers.
  TWSEvents Events;
  // For execute steps that wait for the test.
  TWSGate Gate;

 private:
  TSetup FSetup;
  TExecute FExecute;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<std::shared_ptr<TConnection>> FConnections;
  TkstTCPServer FServer;  // last: stopped first
};

// One frame as the client read it.
struct TWSFrame {
  bool Fin = false;
  uint8_t Rsv = 0;     // bits 0x70 of the first byte
  uint8_t Opcode = 0;  // wire value
  std::string Payload;
};

class TWSClient {
 public:
  explicit TWSClient(uint16_t Port) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(Port);
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(FFd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
      ::close(FFd);
      FFd = -1;
      return;
    }
    int One = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
  }
  ~TWSClient() {
    if (FFd >= 0) ::close(FFd);
  }
  TWSClient(const TWSClient&) = delete;
  TWSClient& operator=(const TWSClient&) = delete;

  bool Valid() const { return FFd >= 0; }

  // False once the server is gone.
  bool Send(const TkstBytes& Bytes) const {
    size_t Done = 0;
    while (Done < Bytes.size()) {
      const ssize_t N = ::send(FFd, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
      if (N <= 0) return false;
      Done += static_cast<size_t>(N);
    }
    return true;
  }
  // One byte at a time; before each next byte waits until the server's reader
  // took the previous one (Taken reports the bytes it took so far), so every
  // byte arrives in a read step of its own. Stops when the server is done.
  bool SendByteByByte(const TkstBytes& Bytes, const std::function<int64_t()>& Taken,
                      const std::function<bool()>& Done) const {
    const int64_t Start = Taken();
    for (size_t i = 0; i < Bytes.size(); ++i) {
      if (!Send(TkstBytes{Bytes[i]})) return false;
      const int64_t Want = Start + static_cast<int64_t>(i) + 1;
      if (!WaitUntil([&] { return Taken() >= Want || Done(); })) return false;
      if (Done() && Taken() < Want) return false;
    }
    return true;
  }

  // The next frame, or none when the peer closed or the wait ran out.
  std::optional<TWSFrame> ReadFrame() {
    TkstBytes Head;
    if (!Take(2, Head)) return std::nullopt;
    TWSFrame Frame;
    Frame.Fin = (Head[0] & 0x80) != 0;
    Frame.Rsv = Head[0] & 0x70;
    Frame.Opcode = Head[0] & 0x0F;
    const bool Masked = (Head[1] & 0x80) != 0;
    uint64_t Length = Head[1] & 0x7F;
    TkstBytes Ext;
    if (Length == 126 || Length == 127) {
      const size_t Count = Length == 126 ? 2 : 8;
      if (!Take(Count, Ext)) return std::nullopt;
      Length = 0;
      for (uint8_t B : Ext) Length = (Length << 8) | B;
    }
    TkstBytes Key;
    if (Masked && !Take(4, Key)) return std::nullopt;
    TkstBytes Payload;
    if (!Take(static_cast<size_t>(Length), Payload)) return std::nullopt;
    if (Masked)
      for (size_t i = 0; i < Payload.size(); ++i) Payload[i] ^= Key[i % 4];
    Frame.Payload.assign(Payload.begin(), Payload.end());
    return Frame;
  }
  // Exactly Count bytes, or none when the peer closed or the wait ran out.
  std::optional<std::string> ReadBytes(size_t Count) {
    TkstBytes Out;
    if (!Take(Count, Out)) return std::nullopt;
    return std::string(Out.begin(), Out.end());
  }
  // Waits for the end of the stream; Rest gets any bytes that came first.
  bool WaitClosed(std::string* Rest = nullptr) {
    const auto Deadline = std::chrono::steady_clock::now() + kWSWait;
    while (std::chrono::steady_clock::now() < Deadline) {
      uint8_t Chunk[4096];
      if (!FBuffer.empty()) {
        if (Rest) Rest->append(FBuffer.begin(), FBuffer.end());
        FBuffer.clear();
      }
      pollfd P{FFd, POLLIN, 0};
      if (::poll(&P, 1, 50) <= 0) continue;
      const ssize_t N = ::recv(FFd, Chunk, sizeof Chunk, 0);
      if (N <= 0) return true;
      if (Rest) Rest->append(reinterpret_cast<char*>(Chunk), static_cast<size_t>(N));
    }
    return false;
  }
  // Bytes that arrived and were not read yet, without waiting.
  std::string Available() {
    uint8_t Chunk[4096];
    ssize_t N;
    while ((N = ::recv(FFd, Chunk, sizeof Chunk, MSG_DONTWAIT)) > 0)
      FBuffer.insert(FBuffer.end(), Chunk, Chunk + N);
    return std::string(FBuffer.begin(), FBuffer.end());
  }

 private:
  bool Take(size_t Count, TkstBytes& Out) {
    const auto Deadline = std::chrono::steady_clock::now() + kWSWait;
    while (FBuffer.size() < Count) {
      if (std::chrono::steady_clock::now() >= Deadline) return false;
      pollfd P{FFd, POLLIN, 0};
      if (::poll(&P, 1, 50) <= 0) continue;
      uint8_t Chunk[65536];
      const ssize_t N = ::recv(FFd, Chunk, sizeof Chunk, 0);
      if (N <= 0) return false;
      FBuffer.insert(FBuffer.end(), Chunk, Chunk + N);
    }
    Out.assign(FBuffer.begin(), FBuffer.begin() + static_cast<ptrdiff_t>(Count));
    FBuffer.erase(FBuffer.begin(), FBuffer.begin() + static_cast<ptrdiff_t>(Count));
    return true;
  }

  int FFd = -1;
  TkstBytes FBuffer;
};

// A client frame masked with a fresh key. Built by hand, so tests can give
// any first byte (RSV bits, reserved opcodes) and oversized control frames.
inline TkstBytes ClientFrame(uint8_t FirstByte, const std::string& Payload) {
  TkstBytes Out{FirstByte};
  const uint64_t N = Payload.size();
  if (N < 126) {
    Out.push_back(static_cast<uint8_t>(0x80 | N));
  } else if (N <= 0xFFFF) {
    Out.push_back(0x80 | 126);
    Out.push_back(static_cast<uint8_t>(N >> 8));
    Out.push_back(static_cast<uint8_t>(N));
  } else {
    Out.push_back(0x80 | 127);
    for (int Shift = 56; Shift >= 0; Shift -= 8) Out.push_back(static_cast<uint8_t>(N >> Shift));
  }
  const TkstWSMaskKey Key = NewMaskKey();
  Out.insert(Out.end(), Key.begin(), Key.end());
  for (size_t i = 0; i < Payload.size(); ++i)
    Out.push_back(static_cast<uint8_t>(Payload[i]) ^ Key[i % 4]);
  return Out;
}

}  // namespace kst::test
