/*
 * TServerEvents is a list behind one mutex with a condition variable, so the test thread can wait
 * for lines that server threads add. TServerTest builds the server in SetUp, binds it, and routes
 * every handler into Events. Start must come before Port or Upgrade, since it reads the port the
 * system chose. Upgrade then connects, completes the handshake and waits for the matching connect
 * line. Fixtures may replace single handlers after SetUp, or the server itself through MakeServer.
 */
#pragma once
// A server on 127.0.0.1, port 0, whose events are recorded as text lines
// ("connect:<guid>", "message:<guid>:<text>", "disconnect:<guid>:<code>",
// "error:<text>", "startup", "shutdown" ...) that a test waits for.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/kstWebSocket_Server.h"
#include "support/kstTestWSClient.h"

namespace kst::test {

// Every wait in the fixture is capped at this. A wait that runs out returns false instead of
// hanging the test.
inline constexpr auto kServerWait = std::chrono::seconds(20);

class TServerEvents {
 public:
  // Waiters are woken after the lock is released, so they do not immediately block on it again.
  void Add(std::string Event) {
    {
      std::lock_guard<std::mutex> guard(FLock);
      FEvents.push_back(std::move(Event));
    }
    FChanged.notify_all();
  }
  // Returns a copy, so callers can iterate without holding the lock.
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FEvents;
  }
  size_t CountPrefix(const std::string& Prefix) const {
    std::lock_guard<std::mutex> guard(FLock);
    return CountLocked(Prefix);
  }
  // Waits until Times events start with Prefix; false when the wait ran out.
  bool WaitPrefix(const std::string& Prefix, size_t Times = 1) const {
    std::unique_lock<std::mutex> guard(FLock);
    // The predicate is checked before sleeping and after every wake-up. This covers events added
    // before the call as well as spurious wake-ups.
    return FChanged.wait_for(guard, kServerWait, [&] { return CountLocked(Prefix) >= Times; });
  }
  // The first event starting with Prefix, waiting for it; empty on time-out.
  std::string First(const std::string& Prefix) const {
    if (!WaitPrefix(Prefix)) return {};
    std::lock_guard<std::mutex> guard(FLock);
    for (const auto& e : FEvents)
      if (e.rfind(Prefix, 0) == 0) return e;
    return {};
  }

 private:
  size_t CountLocked(const std::string& Prefix) const {
    size_t n = 0;
    // The bool comparison adds 0 or 1 per line.
    for (const auto& e : FEvents) n += e.rfind(Prefix, 0) == 0;
    return n;
  }
  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  std::vector<std::string> FEvents;
};

class TServerTest : public ::testing::Test {
 protected:
  // The server under test; a fixture may make one of a derived class.
  virtual std::unique_ptr<TkstWSHTTPServer> MakeServer() {
    return std::make_unique<TkstWebSocketHTTPServer>();
  }

  void SetUp() override {
    Server = MakeServer();
    Server->Bindings().Add("127.0.0.1", 0);
    Server->OnStartup = [this](TkstWSServer_Base*) { Events.Add("startup"); };
    Server->OnShutdown = [this](TkstWSServer_Base*) { Events.Add("shutdown"); };
    Server->OnConnect = [this](TkstTCPConnection_Base* C) { Events.Add("connect:" + C->Guid()); };
    Server->OnDisconnect = [this](TkstTCPConnection_Base* C, int Code) {
      Events.Add("disconnect:" + C->Guid() + ":" + std::to_string(Code));
    };
    Server->OnMessage = [this](TkstTCPConnection_Base* C, const std::string& Text) {
      Events.Add("message:" + C->Guid() + ":" + Text);
    };
    Server->OnBinary = [this](TkstTCPConnection_Base* C, TkstMemoryStream& Data) {
      Events.Add("binary:" + C->Guid() + ":" + Data.AsString());
    };
    Server->OnError = [this](TkstTCPConnection_Base*, const std::string& Text) {
      Events.Add("error:" + Text);
    };
    Server->OnException = [this](TkstTCPConnection_Base*, const std::exception& E) {
      Events.Add(std::string("exception:") + E.what());
    };
  }
  // Every handler captures this, so the server is destroyed here while Events is still alive.
  void TearDown() override { Server.reset(); }

  // The ASSERTs return only from Start, not from the calling test.
  void Start() {
    Server->SetActive(true);
    ASSERT_TRUE(Server->Active());
    // Port 0 lets the system choose, so the real port is only known after activation.
    FPort = Server->Bindings()[0].Port();
    ASSERT_NE(FPort, 0);
  }
  uint16_t Port() const { return FPort; }
  // Waits until the server's Active reads Value.
  bool WaitUntilActive(bool Value) {
    const auto deadline = std::chrono::steady_clock::now() + kServerWait;
    while (Server->Active() != Value) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // A client that completed its handshake; its GUID from the connect event.
  std::unique_ptr<TkstTestWSClient> Upgrade(std::string* Guid = nullptr,
                                            const std::string& Protocols = {}) {
    // Counting connect lines first makes the wait one for a new connect, not for any earlier one.
    const size_t before = Events.CountPrefix("connect:");
    auto client = std::make_unique<TkstTestWSClient>();
    EXPECT_TRUE(client->Connect("127.0.0.1", Port()));
    EXPECT_EQ(client->Handshake("/", Protocols), 101);
    EXPECT_TRUE(Events.WaitPrefix("connect:", before + 1));
    if (Guid) {
      const auto events = Events.Events();
      size_t seen = 0;
      // The GUID comes from the (before + 1)-th connect line, the third one when two came earlier.
      // substr(8) drops the 8 characters of "connect:".
      for (const auto& e : events)
        if (e.rfind("connect:", 0) == 0 && ++seen == before + 1) *Guid = e.substr(8);
    }
    return client;
  }

  std::unique_ptr<TkstWSHTTPServer> Server;
  TServerEvents Events;

 private:
  uint16_t FPort = 0;
};

}  // namespace kst::test
