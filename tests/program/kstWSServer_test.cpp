#include "program/kstWSServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/kstBase_Exceptions.h"
#include "program/kstProgramTestSupport.h"
#include "server/kstWebSocket_Server.h"
#include "support/kstTestWSClient.h"

namespace kst {
namespace {

using test::IsGuidText;
using test::kWSOpText;
using test::TkstTestWSClient;
using test::TkstTestWSFrame;
using test::TOutputLines;

enum TSSLState : uint8_t { kSSLOff, kSSLOn };

TEST(WSServerCommands, OptionCommands) {
  struct TOptionCase {
    const char* Command;
    std::vector<std::string> Lines;  // printed, in order
    bool HeartBeat;
    int HeartBeatInterval;
    bool WatchDog;
    int WatchDogInterval;
    TSSLState SSL;
  };
  const TOptionCase cases[] = {
      {R"({"message":"heartbeat","params":{"heartbeat":{"enabled":true,"interval":30}}})",
       {R"({"event": "options", "params":{"heartbeat": {"enabled": true, "interval": 30}}})"},
       true,
       30,
       false,
       60,
       kSSLOff},
      {R"({"message":"heartbeat","params":{"heartbeat":{"interval":0}}})",
       {},
       false,
       300,
       false,
       60,
       kSSLOff},
      // The interval is taken even when enabled is neither true nor false.
      {R"({"message":"heartbeat","params":{"heartbeat":{"enabled":"yes","interval":9}}})",
       {},
       false,
       9,
       false,
       60,
       kSSLOff},
      {R"({"message":"heartbeat","params":{"heartbeat":{"enabled":false,"interval":-5}}})",
       {R"({"event": "options", "params":{"heartbeat": {"enabled": false, "interval": 300}}})"},
       false,
       300,
       false,
       60,
       kSSLOff},
      // A string "true" and an upper-case literal read as the text true.
      {R"({"message":"heartbeat","params":{"heartbeat":{"enabled":"true"}}})",
       {R"({"event": "options", "params":{"heartbeat": {"enabled": true, "interval": 300}}})"},
       true,
       300,
       false,
       60,
       kSSLOff},
      {R"({"message":"heartbeat","params":{"heartbeat":{"enabled":TRUE,"interval":"12"}}})",
       {R"({"event": "options", "params":{"heartbeat": {"enabled": true, "interval": 12}}})"},
       true,
       12,
       false,
       60,
       kSSLOff},
      // Without params, or without the inner object, the root is searched.
      {R"({"message":"heartbeat","enabled":true,"interval":11})",
       {R"({"event": "options", "params":{"heartbeat": {"enabled": true, "interval": 11}}})"},
       true,
       11,
       false,
       60,
       kSSLOff},
      {R"({"message":"watchdog","params":{"enabled":true},"enabled":true,"interval":4})",
       {R"({"event": "options", "params":{"watchdog": {"enabled": true, "interval": 4}}})"},
       false,
       300,
       true,
       4,
       kSSLOff},
      {R"({"message":"watchdog","params":{"watchdog":{"enabled":true,"interval":10}}})",
       {R"({"event": "options", "params":{"watchdog": {"enabled": true, "interval": 10}}})"},
       false,
       300,
       true,
       10,
       kSSLOff},
      {R"({"message":"watchdog","params":{"watchdog":{"enabled":false}}})",
       {R"({"event": "options", "params":{"watchdog": {"enabled": false, "interval": 60}}})"},
       false,
       300,
       false,
       60,
       kSSLOff},
      {R"({"message":"ssl","params":{"ssl":{"enabled":false}}})",
       {R"({"event": "options", "params":{"ssl":{"enabled":false}}})"},
       false,
       300,
       false,
       60,
       kSSLOff},
      {R"({"message":"ssl","params":{"ssl":{"enabled":true,"certfile":"c.pem","keyfile":"k.pem",)"
       R"("rootcertfile":"ca.pem","password":"pw","port":443}}})",
       {R"({"event": "options", "params":{"ssl":{"enabled":true, "certfile":"c.pem", )"
        R"("keyfile":"k.pem", "rootcertfile":"ca.pem", "password":"pw", "port":443}}})"},
       false,
       300,
       false,
       60,
       kSSLOn},
      // Missing texts become empty; a missing or empty port keeps 0.
      {R"({"message":"ssl","params":{"ssl":{"enabled":true,"port":""}}})",
       {R"({"event": "options", "params":{"ssl":{"enabled":true, "certfile":"", "keyfile":"", )"
        R"("rootcertfile":"", "password":"", "port":0}}})"},
       false,
       300,
       false,
       60,
       kSSLOn},
      {R"({"message":"ssl","params":{"ssl":{"enabled":1}}})", {}, false, 300, false, 60, kSSLOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Command);
    TOutputLines lines;
    TkstCommandLog_WSServer log;
    log.SetOutput(lines.Sink());
    log.DoJSON(c.Command);
    EXPECT_EQ(lines.Items(), c.Lines);
    TkstWebSocketHTTPServer& server = log.WSServer();
    EXPECT_EQ(server.HeartBeat.Enabled, c.HeartBeat);
    EXPECT_EQ(server.HeartBeat.Interval, c.HeartBeatInterval);
    EXPECT_EQ(server.WatchDog.Enabled, c.WatchDog);
    EXPECT_EQ(server.WatchDog.Interval, c.WatchDogInterval);
    EXPECT_EQ(server.SSL(), c.SSL == kSSLOn);
    EXPECT_EQ(server.SSLOptions().Version, tls1_2);
    EXPECT_FALSE(server.Active());
  }
}

TEST(WSServerCommands, ValuesThatAreNotNumbersRaise) {
  const char* commands[] = {
      R"({"message":"heartbeat","params":{"heartbeat":{"enabled":true,"interval":"abc"}}})",
      R"({"message":"watchdog","params":{"watchdog":{"interval":"1x"}}})",
      R"({"message":"ssl","params":{"ssl":{"enabled":true,"port":"https"}}})",
      R"({"message":"start","params":{"host":"127.0.0.1","port":"abc"}})",
      R"({"message":"start","port":true})",
  };
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    TOutputLines lines;
    TkstCommandLog_WSServer log;
    log.SetOutput(lines.Sink());
    EXPECT_THROW(log.DoJSON(command), TkstConvertError);
    EXPECT_EQ(lines.Count(), 0u);
    EXPECT_FALSE(log.WSServer().Active());
  }
}

// ---------------------------------------------------------------------------
// Event lines from a real server on loopback

class WSServerEventsTest : public ::testing::Test {
 protected:
  void SetUp() override { Log.SetOutput(Lines.Sink()); }

  // Starts the main server on 127.0.0.1 with a port the system chooses.
  void Start() {
    const size_t from = Lines.Count();
    Log.DoJSON(R"({"message":"start","params":{"host":"127.0.0.1","port":0}})");
    ASSERT_TRUE(Log.WSServer().Active());
    Port = Log.WSServer().Bindings()[0].Port();
    ASSERT_NE(Port, 0);
    EXPECT_EQ(Lines.WaitLine(R"({"event": "startup"})", from), static_cast<long>(from));
  }
  // Connects Client (with Protocols offered) and returns the GUID printed.
  std::string Connect(TkstTestWSClient& Client, const std::string& Protocols = {}) {
    const size_t from = Lines.Count();
    if (!Client.Connect("127.0.0.1", Port) || Client.Handshake("/", Protocols) != 101) return {};
    const std::string prefix = R"({"event": "connected", "params":{"guid": ")";
    const std::string line = Lines.WaitPrefix(prefix, from);
    const std::string guid = line.size() > prefix.size() + 32 ? line.substr(prefix.size(), 32) : "";
    EXPECT_EQ(line, prefix + guid + "\"}}");
    EXPECT_TRUE(IsGuidText(guid)) << line;
    return guid;
  }
  static std::string MessageLine(const std::string& EscapedText, const std::string& Guid) {
    return R"({"event": "message", "text": ")" + EscapedText + R"(", "params":{"guid":")" + Guid +
           "\"}}";
  }
  static std::string NextText(TkstTestWSClient& Client) {
    TkstTestWSFrame frame;
    if (!Client.ReadMessage(frame)) return "<no message>";
    EXPECT_EQ(frame.Opcode, kWSOpText);
    return frame.Payload;
  }

  TOutputLines Lines;
  TkstCommandLog_WSServer Log;
  uint16_t Port = 0;
};

TEST_F(WSServerEventsTest, ClientLifeAsEventLines) {
  // A subprotocol the chat client negotiates: broadcasts without a protocol
  // skip it.
  Log.WSServer().RegisterProtocol("chat");
  Start();
  // A second start prints nothing: the next line is the heartbeat's.
  const size_t afterStart = Lines.Count();
  Log.DoJSON(R"({"message":"start","params":{"host":"127.0.0.1","port":0}})");
  Log.DoJSON(R"({"message":"heartbeat","params":{"heartbeat":{"enabled":false}}})");
  ASSERT_TRUE(Lines.WaitCount(afterStart + 1));
  EXPECT_EQ(Lines.Items()[afterStart],
            R"({"event": "options", "params":{"heartbeat": {"enabled": false, "interval": 300}}})");

  TkstTestWSClient a, b, chat;
  const std::string guidA = Connect(a);
  const std::string guidB = Connect(b);
  const std::string guidChat = Connect(chat, "chat");
  ASSERT_FALSE(guidA.empty());
  ASSERT_FALSE(guidB.empty());
  ASSERT_FALSE(guidChat.empty());

  // Quote, backslash and line feed are escaped: still one line.
  a.SendText("say \"hi\" \\ now\nnext");
  EXPECT_GE(Lines.WaitLine(MessageLine(R"(say \"hi\" \\ now\nnext)", guidA)), 0);

  // write reaches exactly that client (b's next message is the broadcast).
  Log.DoJSON(R"({"message":"write","params":{"guid":")" + guidA + R"(","text":"only a"}})");
  EXPECT_EQ(NextText(a), "only a");
  // Unknown GUID: nothing visible.
  Log.DoJSON(R"({"message":"write","params":{"guid":"0123","text":"nobody"}})");

  // A client's broadcast request reaches every client without a subprotocol,
  // the sender included, and prints the text without the prefix.
  b.SendText("#kst_broadcast:hello");
  EXPECT_EQ(NextText(a), "hello");
  EXPECT_EQ(NextText(b), "hello");
  EXPECT_GE(Lines.WaitLine(MessageLine("hello", guidB)), 0);
  // The console's broadcast: the same reach.
  Log.DoJSON(R"({"message":"broadcast","params":{"text":"to all"}})");
  EXPECT_EQ(NextText(a), "to all");
  EXPECT_EQ(NextText(b), "to all");
  chat.SendText("#kst_broadcast:");
  EXPECT_GE(Lines.WaitLine(MessageLine("", guidChat)), 0);
  EXPECT_EQ(NextText(a), "");
  // The chat client got none of the three broadcasts: its next message is
  // the one written to it.
  Log.DoJSON(R"({"message":"write","params":{"guid":")" + guidChat + R"(","text":"direct"}})");
  EXPECT_EQ(NextText(chat), "direct");

  // A client that closes: its disconnected line carries its close code.
  a.SendClose(1000);
  EXPECT_GE(Lines.WaitLine(R"({"event": "disconnected", "code": 1000, "params":{"guid": ")" +
                           guidA + "\"}}"),
            0);

  // stop: one disconnected line per client left, then one shutdown line.
  const size_t beforeStop = Lines.Count();
  Log.DoJSON(R"({"message":"stop"})");
  EXPECT_FALSE(Log.WSServer().Active());
  const long shutdown = Lines.WaitLine(R"({"event": "shutdown"})", beforeStop);
  ASSERT_GE(shutdown, 0);
  const std::vector<std::string> all = Lines.Items();
  const std::vector<std::string> stopped(all.begin() + static_cast<long>(beforeStop),
                                         all.begin() + shutdown);
  // The code of a connection the server dropped is whatever it recorded;
  // the lines are checked without it.
  ASSERT_EQ(stopped.size(), 2u);
  for (size_t i = 0; i < stopped.size(); ++i) {
    const std::string prefix = R"({"event": "disconnected", "code": )";
    EXPECT_EQ(stopped[i].rfind(prefix, 0), 0u) << stopped[i];
  }
  for (const auto& guid : {guidB, guidChat})
    EXPECT_EQ(
        std::count_if(stopped.begin(), stopped.end(),
                      [&](const std::string& L) { return L.find(guid) != std::string::npos; }),
        1)
        << guid;
  EXPECT_EQ(Lines.Items().back(), R"({"event": "shutdown"})");
}

TEST_F(WSServerEventsTest, PortInUseRaisesFromStart) {
  Start();
  TOutputLines other;
  TkstCommandLog_WSServer second;
  second.SetOutput(other.Sink());
  try {
    second.DoJSON(R"({"message":"start","params":{"host":"127.0.0.1","port":)" +
                  std::to_string(Port) + "}}");
    ADD_FAILURE() << "bound twice";
  } catch (const TkstException& e) {
    EXPECT_STREQ(e.ClassName(), "TkstTCPCouldNotBindSocket");
  }
  EXPECT_FALSE(second.WSServer().Active());
  EXPECT_EQ(other.Count(), 0u);
}

// ---------------------------------------------------------------------------
// Commands from log clients and the console while the main server's clients
// talk: lines stay whole, nothing deadlocks (a log client's stop waits for the
// main server's threads, which print and broadcast to that same client), and
// every log client sees the output lines in the order they were printed.

TEST(WSServerConcurrency, LogClientsDriveTheServerWhileClientsTalk) {
  constexpr int kRounds = 6, kHeartBeats = 20, kTalkers = 2, kTalkRounds = 6, kMessages = 5;
  constexpr char kLastLine[] =
      R"({"event": "options", "params":{"heartbeat": {"enabled": false, "interval": 99}}})";

  TOutputLines lines;
  auto log = std::make_unique<TkstCommandLog_WSServer>();
  log->SetOutput(lines.Sink());
  log->Initialize({"-server", "-server.ip", "127.0.0.1", "-server.port", "0"});
  const uint16_t logPort = log->LogServer()->Bindings()[0].Port();
  log->DoJSON(R"({"message":"start","params":{"host":"127.0.0.1","port":0}})");
  const uint16_t port = log->WSServer().Bindings()[0].Port();
  const std::string start =
      R"({"message":"start","params":{"host":"127.0.0.1","port":)" + std::to_string(port) + "}}";

  // A log client is surely served once its own command's line came back
  // (the 101 answer may reach it before the server counts it).
  TkstTestWSClient driver, watcher;
  TkstTestWSFrame frame;
  int marker = 50;
  for (TkstTestWSClient* client : {&driver, &watcher}) {
    ASSERT_TRUE(client->Connect("127.0.0.1", logPort));
    ASSERT_EQ(client->Handshake(), 101);
    const std::string interval = std::to_string(marker++);
    client->SendText(R"({"message":"watchdog","params":{"watchdog":{"enabled":false,"interval":)" +
                     interval + "}}}");
    const std::string echo =
        R"({"event": "options", "params":{"watchdog": {"enabled": false, "interval": )" + interval +
        "}}}";
    for (int i = 0; i < 10 && frame.Payload != echo; ++i) ASSERT_TRUE(client->ReadMessage(frame));
    ASSERT_EQ(frame.Payload, echo);
  }
  const std::string firstLine =
      R"({"event": "options", "params":{"watchdog": {"enabled": false, "interval": 51}}})";
  ASSERT_TRUE(driver.ReadMessage(frame));
  ASSERT_EQ(frame.Payload, firstLine);
  const long firstIndex = lines.WaitLine(firstLine);
  ASSERT_GE(firstIndex, 0);

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      driver.SendText(R"({"message":"stop"})");
      driver.SendText(start);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kHeartBeats; ++i)
      watcher.SendText(R"({"message":"heartbeat","params":{"heartbeat":{"enabled":true}}})");
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kHeartBeats; ++i)
      log->DoJSON(R"({"message":"watchdog","params":{"watchdog":{"enabled":true}}})");
  });
  for (int t = 0; t < kTalkers; ++t) {
    threads.emplace_back([&, t] {
      // Rounds that meet a stopped server are tried again; the driver ends
      // with a start, so every talker gets its rounds done.
      // A refused connect fails within microseconds, so retries are paced
      // and bounded by time rather than by count: a stop may take a while.
      int done = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (done < kTalkRounds && std::chrono::steady_clock::now() < deadline) {
        TkstTestWSClient client;
        if (!client.Connect("127.0.0.1", port) || client.Handshake() != 101) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          continue;
        }
        for (int m = 0; m < kMessages; ++m)
          client.SendText("#kst_broadcast:t" + std::to_string(t) + " \"" + std::to_string(m) +
                          "\"\n");
        client.SendClose(1000);
        client.WaitClosed();
        ++done;
      }
      EXPECT_EQ(done, kTalkRounds);
    });
  }
  for (auto& thread : threads) thread.join();
  // A log client's commands run in the order sent: once its last one has
  // printed, the others are done.
  driver.SendText(
      R"({"message":"watchdog","params":{"watchdog":{"enabled":false,"interval":98}}})");
  watcher.SendText(
      R"({"message":"watchdog","params":{"watchdog":{"enabled":false,"interval":97}}})");
  for (const char* interval : {"98", "97"})
    EXPECT_GE(lines.WaitLine(std::string(R"({"event": "options", "params":{"watchdog": )"
                                         R"({"enabled": false, "interval": )") +
                             interval + "}}}"),
              0);
  log->DoJSON(R"({"message":"heartbeat","params":{"heartbeat":{"enabled":false,"interval":99}}})");

  // Each log client sees exactly the output lines printed since it was
  // known, in the same order (the log-client lines are not broadcast).
  const long last = lines.WaitLine(kLastLine);
  ASSERT_GE(last, 0);
  const std::vector<std::string> printed = lines.Items();
  std::vector<std::string> expected;
  for (size_t i = static_cast<size_t>(firstIndex) + 1; i <= static_cast<size_t>(last); ++i)
    if (printed[i].rfind("Client ", 0) != 0) expected.push_back(printed[i]);
  for (TkstTestWSClient* client : {&driver, &watcher}) {
    std::vector<std::string> received;
    for (size_t i = 0; i < expected.size() + 1000; ++i) {
      if (!client->ReadMessage(frame)) break;
      received.push_back(frame.Payload);
      if (frame.Payload == kLastLine) break;
    }
    EXPECT_EQ(received, expected);
  }
  EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [](const std::string& L) {
    return L.rfind(R"({"event": "message", "text": "t)", 0) == 0;
  }));
  for (const auto& line : expected) {
    // One line per event: the texts' line feeds and quotes are escaped.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.rfind("{\"event\": ", 0), 0u) << line;
  }
  // Ending with clients still connected to both servers stops both and
  // joins every thread.
  TkstTestWSClient talker;
  ASSERT_TRUE(talker.Connect("127.0.0.1", port));
  ASSERT_EQ(talker.Handshake(), 101);
  talker.SendText("still here");
  EXPECT_GE(lines.WaitPrefix(R"({"event": "message", "text": "still here")").size(), 1u);
  watcher.SendText(R"({"message":"broadcast","params":{"text":"x"}})");
  log.reset();
  EXPECT_TRUE(talker.WaitClosed());
  EXPECT_TRUE(watcher.WaitClosed());
}

}  // namespace
}  // namespace kst
