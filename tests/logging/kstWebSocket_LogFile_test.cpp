// The traffic log through a real server and the library's own client.
#include "logging/kstWebSocket_LogFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "client/kstWebSocket_Client.h"
#include "server/kstWebSocket_ServerTestFixture.h"

namespace kst {
namespace {

using test::TServerTest;

std::string ReadAll(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls the file until Ready holds for its text (bounded); returns the text.
std::string WaitForFile(const std::string& Path,
                        const std::function<bool(const std::string&)>& Ready) {
  std::string text;
  // WaitForFile tries at most 2000 times, 10 ms apart, so it waits a little over 20 seconds. It
  // returns the last text read even when Ready never held, so the test's own expectations report
  // the miss.
  for (int i = 0; i < 2000; ++i) {
    text = ReadAll(Path);
    if (Ready(text)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return text;
}

size_t CountOf(const std::string& Text, const std::string& Part) {
  size_t n = 0;
  // Each search restarts one byte after the last hit, so overlapping hits count: "aa" in "aaa"
  // gives 2.
  for (size_t at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + 1)) ++n;
  return n;
}

// Only the extension after the last dot of the file name changes. The dot in the "w.s" directory
// is left alone, and "a.b.c" keeps "a.b". A name that only starts with a dot, like ".hidden", gets
// ".log" appended.
TEST(LogFileName, ExtensionChangedOrAppended) {
  const struct {
    const char* Program;
    const char* Log;
  } cases[] = {
      {"/opt/ws/server.exe", "/opt/ws/server.log"}, {"/opt/ws/server", "/opt/ws/server.log"},
      {"/opt/w.s/server", "/opt/w.s/server.log"},   {"/opt/ws/a.b.c", "/opt/ws/a.b.log"},
      {"/opt/ws/.hidden", "/opt/ws/.hidden.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChangeExtensionToLog(c.Program), c.Log) << c.Program;
}

TEST(LogFileName, TimeHasDateAndSeconds) {
  // Only the shape is checked: a four-digit year, then two-digit fields, separated by '-', ' ' and
  // ':'.
  EXPECT_TRUE(std::regex_match(LogTimeText(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << LogTimeText();
}

class LogFileTest : public TServerTest {
 protected:
  void SetUp() override {
    TServerTest::SetUp();
    // The process id and test name keep parallel runs and separate tests off one file. The file is
    // removed first so old text cannot satisfy a later wait.
    Path = ::testing::TempDir() + "kst_log_" + std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    std::remove(Path.c_str());
    Server->LogFile.Enabled = true;
    Server->LogFile.FileName = Path;
  }
  void TearDown() override {
    // Clients disconnect before the base teardown stops the server, so their disconnects happen
    // against a live server.
    for (auto& c : Clients) c->Disconnect();
    Clients.clear();
    TServerTest::TearDown();
    std::remove(Path.c_str());
  }
  TkstWSClient& NewClient() {
    Clients.push_back(std::make_unique<TkstWSClient>());
    TkstWSClient& client = *Clients.back();
    client.SetURL("ws://127.0.0.1:" + std::to_string(Port()) + "/");
    EXPECT_TRUE(client.Connect());
    return client;
  }
  std::string Peer(TkstWSClient& Client) {
    // The peer prefix the server writes for a connection is the client's own local address and
    // port, as the server sees it.
    return "127.0.0.1:" + std::to_string(Client.Connection()->GetLocalPort());
  }

  std::string Path;
  std::vector<std::unique_ptr<TkstWSClient>> Clients;
};

// The bytes of the "Recv" line that carries a client frame of N payload
// bytes: 2 head bytes, 4 key bytes, the masked payload; unmasked here.
std::string UnmaskFrame(const std::string& Frame) {
  std::string payload;
  // Byte i of the payload (i counted from 6) is XORed with key byte (i-6)%4, which sits at offsets
  // 2..5. This works only for short frames, which have no extended length bytes.
  for (size_t i = 6; i < Frame.size(); ++i)
    payload += static_cast<char>(Frame[i] ^ Frame[2 + (i - 6) % 4]);
  return payload;
}

TEST_F(LogFileTest, TextMessageGivesMaskedRawLineAndDecodedLine) {
  Start();
  TkstWSClient& client = NewClient();
  const std::string peer = Peer(client);
  ASSERT_TRUE(client.WriteData("hi"));
  // The message event comes before the file is read, so the decoded line has most likely been
  // written.
  ASSERT_TRUE(Events.WaitPrefix("message:"));
  const std::string log = WaitForFile(
      Path, [](const std::string& T) { return T.find("[text] hi") != std::string::npos; });

  EXPECT_NE(log.find(peer + " Stat Connected.\r\n"), std::string::npos) << log;
  // One decoded line, whole.
  const std::regex decoded(peer + R"( <<-- \d{4}-\d\d-\d\d \d\d:\d\d:\d\d: \[text\] hi\r\n)");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(log.begin(), log.end(), decoded), std::sregex_iterator()),
      1)
      << log;
  // The frame's Recv line: FIN+text, masked length 2, key, masked "hi".
  const std::regex raw(peer + R"( Recv \d{4}-\d\d-\d\d \d\d:\d\d:\d\d: \x81\x82([\s\S]{6})\r\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, raw)) << log;
  const std::string frame = "\x81\x82" + m[1].str();
  EXPECT_EQ(UnmaskFrame(frame), "hi");
  // The two bytes after the key are compared with plain "hi", to show the frame was logged as it
  // arrived, still masked.
  EXPECT_NE(m[1].str().substr(4), "hi") << "sent unmasked";
  // The request line came in raw too, before the frame.
  EXPECT_LT(log.find(peer + " Recv "), log.find("\x81\x82"));
  EXPECT_NE(log.find("GET / HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(log.find(" Sent "), std::string::npos) << "the 101 answer";
}

TEST_F(LogFileTest, PingIsDecodedAndThePongOnlyRaw) {
  Start();
  TkstWSClient& client = NewClient();
  const std::string peer = Peer(client);
  ASSERT_TRUE(client.Ping("abc"));
  // The pong: FIN+pong, length 3, "abc", unmasked, in a Sent line.
  const std::string log = WaitForFile(Path, [&](const std::string& T) {
    // \x8a is FIN plus the pong opcode; \x03 is the unmasked length. The literal is split so that
    // "abc" is not read as more hex digits of the \x escape.
    return T.find(std::string("\x8a\x03"
                              "abc\r\n")) != std::string::npos;
  });
  EXPECT_TRUE(std::regex_search(log, std::regex(peer + R"( <<-- [\d: -]+: \[ping\] abc\r\n)")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(peer + R"( Sent [\d: -]+: \x8a\x03abc\r\n)")))
      << log;
  // The server's own pong shows up only as raw Sent bytes, never as a decoded line.
  EXPECT_EQ(log.find("[pong]"), std::string::npos) << log;
}

TEST_F(LogFileTest, UnMaskFramesOffWritesRawLinesOnly) {
  // The option is set before Start, so it is in force for every connection of this run.
  Server->LogFile.UnMaskFrames = false;
  Start();
  TkstWSClient& client = NewClient();
  ASSERT_TRUE(client.WriteData("hi"));
  ASSERT_TRUE(client.Ping("abc"));
  const std::string log = WaitForFile(Path, [](const std::string& T) {
    return T.find(
               "\x8a\x03"
               "abc") != std::string::npos;
  });
  ASSERT_NE(log.find("\x8a\x03"
                     "abc"),
            std::string::npos)
      << log;
  // With unmasking off there is no "<<-- " line at all, while raw Recv lines are still written.
  EXPECT_EQ(log.find("<<-- "), std::string::npos) << log;
  EXPECT_NE(log.find(" Recv "), std::string::npos);
}

TEST_F(LogFileTest, BinaryMessageWrittenByteForByte) {
  Start();
  TkstWSClient& client = NewClient();
  std::string bytes;
  // The payload has all 256 byte values plus an embedded "\r\n\r\n", so line ends inside the
  // payload must not split the decoded line.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  bytes += "\r\n\r\n";
  TkstMemoryStream stream;
  stream.Write(bytes);
  ASSERT_TRUE(client.WriteData(stream));
  ASSERT_TRUE(Events.WaitPrefix("binary:"));
  const std::string tail = "[binary] " + bytes + "\r\n";
  const std::string log =
      WaitForFile(Path, [&](const std::string& T) { return T.find(tail) != std::string::npos; });
  // One copy of the tail and one decoded line for this peer mean the embedded CRLFs were written
  // as payload, not as line breaks.
  EXPECT_EQ(CountOf(log, tail), 1u);
  EXPECT_EQ(CountOf(log, Peer(client) + " <<-- "), 1u);
}

TEST_F(LogFileTest, ManyClientsAtOnceWriteOnlyWholeLines) {
  Start();
  // 20 clients times 30 messages gives 600 decoded lines to find.
  constexpr int kClients = 20;
  constexpr int kMessages = 30;
  for (int k = 0; k < kClients; ++k) NewClient();
  std::vector<std::thread> senders;
  for (int k = 0; k < kClients; ++k)
    senders.emplace_back([this, k] {
      for (int i = 0; i < kMessages; ++i)
        Clients[static_cast<size_t>(k)]->WriteData("m-" + std::to_string(k) + "-" +
                                                   std::to_string(i) + std::string(40, 'x'));
    });
  for (auto& t : senders) t.join();
  // This waits for all 600 message events before reading the file.
  ASSERT_TRUE(Events.WaitPrefix("message:", kClients * kMessages));
  const std::string log = WaitForFile(
      Path, [&](const std::string& T) { return CountOf(T, "<<-- ") >= kClients * kMessages; });
  ASSERT_EQ(CountOf(log, "<<-- "), static_cast<size_t>(kClients * kMessages));
  for (int k = 0; k < kClients; ++k) {
    const std::string peer = Peer(*Clients[static_cast<size_t>(k)]);
    const std::regex line(peer + R"( <<-- [\d: -]+: \[text\] m-)" + std::to_string(k) +
                          R"(-(\d+)x{40}\r\n)");
    std::vector<bool> seen(kMessages);
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it)
      seen[static_cast<size_t>(std::stoi((*it)[1].str()))] = true;
    for (int i = 0; i < kMessages; ++i) EXPECT_TRUE(seen[static_cast<size_t>(i)]) << k << "-" << i;
  }
  // Every decoded line starts a line: what precedes it is a line end.
  for (size_t at = log.find(" <<-- "); at != std::string::npos; at = log.find(" <<-- ", at + 1)) {
    const size_t start = log.rfind("\r\n", at);
    ASSERT_TRUE(
        std::regex_match(log.substr(start + 2, at - start - 2), std::regex(R"(127\.0\.0\.1:\d+)")));
  }
}

TEST_F(LogFileTest, EmptyFileNameWritesNextToTheProgram) {
  Server->LogFile.FileName.clear();
  char exe[4096];
  // readlink does not add a terminator, so only the n bytes it returned are used.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  const std::string expected = ChangeExtensionToLog(std::string(exe, static_cast<size_t>(n)));
  std::remove(expected.c_str());
  Start();
  TkstWSClient& client = NewClient();
  ASSERT_TRUE(client.WriteData("hi"));
  ASSERT_TRUE(Events.WaitPrefix("message:"));
  const std::string log = WaitForFile(
      expected, [](const std::string& T) { return T.find("[text] hi") != std::string::npos; });
  EXPECT_NE(log.find("[text] hi\r\n"), std::string::npos);
  // With no file name set, the opened file is the program path with its extension changed to
  // ".log".
  EXPECT_EQ(Server->LogFileServer()->OpenedFileName(), expected);
  client.Disconnect();
  Clients.clear();
  // The server is stopped before the file next to the program is deleted.
  Server->SetActive(false);
  std::remove(expected.c_str());
}

TEST_F(LogFileTest, DisabledLogWritesNothingAndLaterStartKeepsTheFile) {
  Server->LogFile.Enabled = false;
  Start();
  NewClient().WriteData("one");
  ASSERT_TRUE(Events.WaitPrefix("message:"));
  // While logging is disabled, no log file server object exists.
  EXPECT_FALSE(Server->LogFileServer());
  Clients.clear();
  Server->SetActive(false);
  // On again: the file is opened on the first line; a name changed after
  // that does not move it.
  Server->LogFile.Enabled = true;
  Start();
  NewClient().WriteData("two");
  ASSERT_TRUE(Events.WaitPrefix("message:", 2));
  WaitForFile(Path, [](const std::string& T) { return T.find("[text] two") != std::string::npos; });
  Clients.clear();
  Server->SetActive(false);
  // The name changes only after the file was already opened in the earlier run. The third run
  // still writes to Path, and ReadAll gives "" for the untouched ".other".
  Server->LogFile.FileName = Path + ".other";
  Start();
  NewClient().WriteData("three");
  ASSERT_TRUE(Events.WaitPrefix("message:", 3));
  const std::string log = WaitForFile(
      Path, [](const std::string& T) { return T.find("[text] three") != std::string::npos; });
  // "one" was sent while logging was off, so it never reaches the file.
  EXPECT_EQ(log.find("[text] one"), std::string::npos);
  EXPECT_NE(log.find("[text] three"), std::string::npos);
  EXPECT_NE(log.find("Stat Disconnected.\r\n"), std::string::npos);
  EXPECT_EQ(ReadAll(Path + ".other"), "");
}

TEST_F(LogFileTest, ClientLogShowsItsOwnFramesDecoded) {
  Server->LogFile.Enabled = false;
  // The server answers with "re:" + text, so the client has an incoming frame to log.
  Server->OnMessage = [this](TkstTCPConnection_Base* C, const std::string& Text) {
    Server->WriteData(C->Guid(), "re:" + Text);
  };
  Start();
  TkstWSClient& client = NewClient();
  // Server logging is off, so every line in Path comes from this intercept on the client's own IO
  // handler.
  auto log = std::make_shared<TkstWSIdLogFileClient>();
  log->SetFileName(Path);
  client.Connection()->TCPConnection()->IOHandler().AddIntercept(log);
  ASSERT_TRUE(client.WriteData("hi"));
  const std::string text = WaitForFile(Path, [](const std::string& T) {
    return T.find("[text] re:hi") != std::string::npos &&
           T.find("[text] hi\r\n") != std::string::npos;
  });
  // The sent line is written after the frame went out, so the answer's
  // line may come first.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(Sent [\d: -]+: \[text\] hi\r\n)"))) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(Recv [\d: -]+: \[text\] re:hi\r\n)"))) << text;
  // The client log holds decoded lines only: no masked text frame header of length 2 appears.
  EXPECT_EQ(text.find("\x81\x82"), std::string::npos) << "masked frame logged raw";
}

}  // namespace
}  // namespace kst
