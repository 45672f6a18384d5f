/*
 * Tests the command front-end, mostly end to end. The tests cover how command-line switches are
 * found and checked, and how event text is escaped. They cover how parameters are read from the
 * JSON command, the on/off predicates and the help text. They check that output lines from many
 * threads stay whole while commands run one at a time. The later tests start the log server on
 * port 0, read its real port from the bindings, and check that WebSocket and plain TCP clients can
 * send commands and receive every output line. Output is captured through sinks that collect lines
 * in memory.
 */
#include "program/kstCommand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/kstBase_Exceptions.h"
#include "base/kstWebSocket_Helpers.h"
#include "program/kstProgramTestSupport.h"
#include "program/kstWSServer.h"
#include "server/kstWebSocket_Server.h"
#include "support/kstTestWSClient.h"

namespace kst {
namespace {

// Collects output lines in memory.
struct TLines {
  // Lock guards Items, since a sink may be called from server or worker threads.
  std::mutex Lock;
  std::vector<std::string> Items;

  // The sink captures this, so the TLines must outlive every use of it.
  TkstOutputSink Sink() {
    return [this](const std::string& Line) {
      std::lock_guard<std::mutex> guard(Lock);
      Items.push_back(Line);
    };
  }
};

TEST(CommandSwitches, FindCmdLineSwitch) {
  enum TFound { kFound, kNotFound };
  struct TSwitchCase {
    const char* Name;
    std::vector<std::string> Args;
    const char* Switch;
    TFound Found;
    const char* Value;
  };
  // The cases trace these rules. A switch starts with one '-' or '/', and its whole name matches
  // regardless of case. Its value follows ':' or is the next argument, unless that argument is
  // itself a switch. The first occurrence wins, and "--" is not a switch.
  const TSwitchCase cases[] = {
      {"dash", {"-server"}, "server", kFound, ""},
      {"slash and upper case", {"/SERVER"}, "server", kFound, ""},
      {"mixed case, value in next argument",
       {"-Server.Port", "4000"},
       "server.port",
       kFound,
       "4000"},
      {"value after colon", {"-server.port:4000"}, "server.port", kFound, "4000"},
      {"slash with colon value", {"/server.ip:127.0.0.1"}, "SERVER.IP", kFound, "127.0.0.1"},
      {"value may hold colons", {"-server.ip:::1"}, "server.ip", kFound, "::1"},
      {"next switch is not a value", {"-server", "-server.port", "5000"}, "server", kFound, ""},
      {"last switch without value", {"-server", "-server.port"}, "server.port", kFound, ""},
      {"empty value after colon", {"-server.port:"}, "server.port", kFound, ""},
      {"first occurrence counts",
       {"x", "-server.port", "1", "-server.port", "2"},
       "server.port",
       kFound,
       "1"},
      {"whole name must match", {"-server.ip", "1.2.3.4"}, "server", kNotFound, ""},
      {"prefix of a longer name", {"-serv"}, "server", kNotFound, ""},
      {"no switch character", {"server", "server.port"}, "server", kNotFound, ""},
      {"double dash", {"--server"}, "server", kNotFound, ""},
      {"no arguments", {}, "server", kNotFound, ""},
      {"empty argument", {""}, "server", kNotFound, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The value starts as "untouched". Every not-found case expects "", so the value is cleared
    // even when the switch is absent.
    std::string value = "untouched";
    EXPECT_EQ(FindCmdLineSwitch(c.Args, c.Switch, &value), c.Found == kFound);
    EXPECT_EQ(value, c.Value);
    // The overload without a value pointer must give the same found result.
    EXPECT_EQ(FindCmdLineSwitch(c.Args, c.Switch), c.Found == kFound);
  }
}

TEST(CommandSwitches, InitializeErrorsAndNoLogServer) {
  struct TInitCase {
    const char* Name;
    std::vector<std::string> Args;
    const char* ErrorClass;  // nullptr: no error
    const char* Message;
  };
  // The server switches are only checked when -server is given, but -threads is checked on its
  // own. In the last case the bad thread count fails even though the server switches are valid.
  const TInitCase cases[] = {
      {"no switches", {}, nullptr, ""},
      {"port without server", {"-server.port", "abc"}, nullptr, ""},
      {"ip without server", {"-server.ip", "127.0.0.1"}, nullptr, ""},
      {"server port not a number",
       {"-server", "-server.port", "abc"},
       "TkstConvertError",
       "'abc' is not a valid integer value"},
      {"server port after colon",
       {"-SERVER", "-SERVER.PORT:x1"},
       "TkstConvertError",
       "'x1' is not a valid integer value"},
      {"server port too large",
       {"-server", "-server.port", "65536"},
       "TkstConvertError",
       "'65536' is not a valid port number"},
      {"server port negative",
       {"-server", "-server.port:-1"},
       "TkstConvertError",
       "'-1' is not a valid port number"},
      {"server ip that is no address",
       {"-server", "-server.ip", "not-an-address", "-server.port", "0"},
       "TkstTCPSocketHandleError",
       "Invalid IP address: not-an-address"},
      {"event loops", {"-epoll", "-threads", "4"}, nullptr, ""},
      {"threads without a value", {"-epoll", "-threads"}, nullptr, ""},
      {"threads not a number",
       {"-epoll", "-threads", "many"},
       "TkstConvertError",
       "'many' is not a valid integer value"},
      {"threads negative",
       {"-epoll", "-threads:-1"},
       "TkstConvertError",
       "'-1' is not a valid number of threads"},
      {"threads too many",
       {"-threads", "1025"},
       "TkstConvertError",
       "'1025' is not a valid number of threads"},
      {"threads checked before the log server starts",
       {"-server", "-server.port", "0", "-threads", "x"},
       "TkstConvertError",
       "'x' is not a valid integer value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TLines lines;
    TkstCommandLog_WSServer log;
    log.SetOutput(lines.Sink());
    // None of the error-free cases starts a server, so LogServer stays null.
    if (!c.ErrorClass) {
      EXPECT_NO_THROW(log.Initialize(c.Args));
      EXPECT_EQ(log.LogServer(), nullptr);
    } else {
      try {
        log.Initialize(c.Args);
        ADD_FAILURE() << "no error";
      } catch (const TkstException& e) {
        EXPECT_STREQ(e.ClassName(), c.ErrorClass);
        EXPECT_EQ(e.Message(), c.Message);
      }
    }
    // No listening line: it follows a successful start only.
    EXPECT_TRUE(lines.Items.empty());
  }
}

TEST(CommandSwitches, IOModeReachesBothServers) {
  struct TModeCase {
    const char* Name;
    std::vector<std::string> Args;
    TwsIOHandlerType Type;
    int Threads;
  };
  // The "-threads" case sets the thread count but keeps the default IO mode.
  const TModeCase cases[] = {
      {"default", {}, iohDefault, 0},
      {"event loops, one per core", {"-epoll"}, iohEPOLL, 0},
      {"event loops, any case, colon value", {"/EPOLL", "-Threads:3"}, iohEPOLL, 3},
      {"threads alone keep the default mode", {"-threads", "2"}, iohDefault, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TLines lines;
    TkstCommandLog_WSServer log;
    log.SetOutput(lines.Sink());
    std::vector<std::string> args = c.Args;
    // Port 0 lets the system pick a free port, so the log server always starts.
    args.insert(args.end(), {"-server", "-server.ip", "127.0.0.1", "-server.port", "0"});
    log.Initialize(args);
    ASSERT_NE(log.LogServer(), nullptr);
    EXPECT_EQ(log.LogServer()->IOHandlerOptions.IOHandlerType, c.Type);
    EXPECT_EQ(log.LogServer()->IOHandlerOptions.EPOLLThreads, c.Threads);
    // The start command must give the main WSServer the same IO options the switches gave the log
    // server.
    log.DoJSON(R"({"message":"start","params":{"host":"127.0.0.1","port":0}})");
    ASSERT_TRUE(log.WSServer().Active());
    EXPECT_EQ(log.WSServer().IOHandlerOptions.IOHandlerType, c.Type);
    EXPECT_EQ(log.WSServer().IOHandlerOptions.EPOLLThreads, c.Threads);
    // Both serve a WebSocket client in that mode.
    for (TkstWebSocketHTTPServer* server : {log.LogServer(), &log.WSServer()}) {
      test::TkstTestWSClient client;
      ASSERT_TRUE(client.Connect("127.0.0.1", server->Bindings()[0].Port()));
      EXPECT_EQ(client.Handshake(), 101);
    }
  }
}

TEST(CommandText, EscapeEventText) {
  struct TEscapeCase {
    const char* Name;
    std::string Text;
    std::string Expected;
  };
  const TEscapeCase cases[] = {
      {"plain", "hello", "hello"},
      {"quote", "say \"hi\"", "say \\\"hi\\\""},
      {"backslash", "a\\b", "a\\\\b"},
      {"short escapes", "\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
      {"other controls", std::string("\x00\x01\x1F", 3), "\\u0000\\u0001\\u001F"},
      {"delete and slash kept", "\x7F/", "\x7F/"},
      {"two-byte UTF-8 kept", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"three-byte UTF-8 kept", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"four-byte UTF-8 kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"lone continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
      {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated at the end", "x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"forged event line", "x\"}\n{\"event\": \"shutdown\"}",
       "x\\\"}\\n{\\\"event\\\": \\\"shutdown\\\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(EscapeEventText(c.Text), c.Expected);
  }
}

TEST(CommandParams, GetParamValue) {
  TkstCommandLog log;
  // The params object holds each JSON kind: string, number, object, array, bool, null and empty
  // string.
  log.JSON()->Read(
      "{\"message\":\"start\",\"params\":{\"host\":\"h\",\"port\":443,\"o\":{\"a\":1},"
      "\"l\":[1,2],\"t\":true,\"n\":null,\"s\":\"\"}}");
  const auto params = log.JSON()->Node("params");
  ASSERT_TRUE(params);

  struct TParamCase {
    const char* Name;
    bool UseParams;
    const char* Expected;  // nullptr: the result stays untouched
  };
  // A non-string value comes back as its JSON text, and a string without quotes. A missing name
  // leaves the result as it was. With no parent the root is searched, so "host" is not found
  // there.
  const TParamCase cases[] = {
      {"message", false, "start"}, {"host", true, "h"},      {"port", true, "443"},
      {"o", true, "{\"a\":1}"},    {"l", true, "[1,2]"},     {"t", true, "true"},
      {"n", true, "null"},         {"s", true, ""},          {"missing", true, nullptr},
      {"missing", false, nullptr}, {"host", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + (c.UseParams ? " in params" : " in root"));
    TkstVariant result(std::string("keep"));
    log.GetParamValue(result, c.Name, c.UseParams ? params : nullptr);
    EXPECT_EQ(result.AsString(), c.Expected ? c.Expected : "keep");
    TkstVariant empty;
    log.GetParamValue(empty, c.Name, c.UseParams ? params : nullptr);
    // An empty result stays empty when the name is missing.
    EXPECT_EQ(empty.IsEmpty(), c.Expected == nullptr);
  }
  TkstVariant whole;
  log.GetParamValue(whole, "params");
  EXPECT_EQ(whole.AsString(),
            "{\"host\":\"h\",\"port\":443,\"o\":{\"a\":1},\"l\":[1,2],\"t\":true,\"n\":null,"
            "\"s\":\"\"}");
  // A number comes back as text, so integer conversion goes through StrToInt.
  TkstVariant port;
  log.GetParamValue(port, "port", params);
  EXPECT_EQ(port.AsInteger(), 443);
  TkstVariant host;
  log.GetParamValue(host, "host", params);
  // "h" is no integer, so AsInteger raises TkstConvertError.
  EXPECT_THROW(host.AsInteger(), TkstConvertError);
}

// A parent whose lookup fails.
class TFailingMember : public TkstObjectJSON {
 public:
  // Node throws on every lookup, to drive GetParamValue down its error path.
  std::shared_ptr<IkstObjectJSON> Node(const std::string&) const override {
    throw TkstListError("lookup failed");
  }
};

TEST(CommandParams, ErrorWhileReadingGivesEmptyText) {
  TkstCommandLog log;
  TkstVariant result(int32_t{5});
  log.GetParamValue(result, "x", std::make_shared<TFailingMember>());
  // After a lookup error the result is replaced by empty text, even though it held an integer.
  EXPECT_EQ(result.Kind(), vkText);
  EXPECT_EQ(result.AsString(), "");
}

TEST(CommandBase, PredicatesAndAbstractCommand) {
  TkstCommandLog log;
  const struct {
    const char* Text;
    bool On;
    bool Off;
  } cases[] = {{"on", true, false},  {"ON", true, false},   {"oN", true, false},
               {"off", false, true}, {"Off", false, true},  {" on", false, false},
               {"", false, false},   {"true", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(log.IsOn(c.Text), c.On) << c.Text;
    EXPECT_EQ(log.IsOff(c.Text), c.Off) << c.Text;
  }
  // On the base class, DoJSON raises TkstAbstractError when the command step runs, yet the text is
  // already stored.
  EXPECT_THROW(log.DoJSON("{\"message\":\"stop\"}"), TkstAbstractError);
  // The document was still read before the command ran.
  EXPECT_EQ(log.JSON()->Text(), "{\"message\":\"stop\"}");
}

// The base usage ends with two empty lines.
const std::vector<std::string> kBaseUsage = {
    "***TCP Server***",
    "***Start application using the following parameters***",
    "[enable server on port 8080] -server",
    "[enable server on port 4000] -server -server.port 4000",
    "[enable server on ip 192.168.1.1 and port 5000] -server -server.ip 192.168.1.1 -server.port "
    "5000",
    "[serve WebSocket connections on event loops] -epoll",
    "[serve WebSocket connections on 4 event loops] -epoll -threads 4",
    "",
    "",
};

TEST(CommandHelp, BaseUsage) {
  TLines lines;
  TkstCommandLog log;
  log.SetOutput(lines.Sink());
  log.DoHelp();
  EXPECT_EQ(lines.Items, kBaseUsage);
}

TEST(CommandHelp, ProgramUsage) {
  TLines lines;
  TkstCommandLog_WSServer log;
  log.SetOutput(lines.Sink());
  log.DoHelp();
  // The program's usage is the base usage followed by its own lines.
  std::vector<std::string> expected = kBaseUsage;
  for (const char* line : {
           "***kstWebSocketServer usage***",
           "***BASICS***",
           "[start websocket] {\"message\":\"start\", \"params\":{\"host\": \"127.0.0.1\", "
           "\"port\": 80}}",
           "[broadcast message] {\"message\":\"broadcast\", \"params\":{\"text\": \"My First "
           "Message\"}}",
           "[send message] {\"message\":\"write\", \"params\":{\"guid\":\"EDKSKJDFAAJDJ38437\", "
           "\"text\": \"My First Message\"}}",
           "[close server] {\"message\":\"stop\"}",
           "",
           "***OPTIONS***",
           "[enable ssl] [\"message\":\"ssl\", \"params\":{\"ssl\":{\"enabled\" : true, "
           "\"certfile\": \"kst.pem\", \"keyfile\": \"kst.pem\", \"rootcertfile\": \"kst.pem\", "
           "\"password\": \"\", \"port\": 443}}}",
           "[enable heartbeat every 30 seconds] {\"message\":\"heartbeat\", "
           "\"params\":{\"heartbeat\":{\"enabled\": true, \"interval\": 30}}}",
           "[enable watchdog every 10 seconds} {\"message\":\"watchdog\", "
           "\"params\":{\"watchdog\":{\"enabled\": true, \"interval\": 10}}}",
       })
    expected.push_back(line);
  EXPECT_EQ(lines.Items, expected);
}

TEST(CommandWSServer, LinesWithoutACommandPrintNothing) {
  TLines lines;
  TkstCommandLog_WSServer log;
  log.SetOutput(lines.Sink());
  // The inputs are empty text, non-objects, a wrong-case or non-string message, a message only
  // inside params, and an empty message. "stop" and "heartbeat" with no server or params also
  // print nothing.
  for (const char* text :
       {"", "{}", "not json", "[\"start\"]", "{\"message\":\"START\"}", "{\"message\":1}",
        "{\"message\":{\"start\":1}}", "{\"params\":{\"message\":\"stop\"}}", "{\"message\":\"\"}",
        "{\"message\":\"stop\"}", "{\"message\":\"heartbeat\"}"})
    EXPECT_NO_THROW(log.DoJSON(text)) << text;
  EXPECT_TRUE(lines.Items.empty());
}

// Prints two lines per command and checks that no other command replaced the
// document while it ran.
class TStressLog : public TkstCommandLog {
 public:
  // Mixed counts the commands that saw a different "message" on their second read.
  std::atomic<int> Mixed{0};

  // DoProcessJSON reads "message" twice with a yield between. If another DoJSON replaced the
  // document in between, the two names differ and Mixed grows.
  void DoProcessJSON() override {
    TkstVariant message;
    GetParamValue(message, "message");
    const std::string name = message.AsString();
    DoOutput("begin " + name);
    std::this_thread::yield();
    TkstVariant again;
    GetParamValue(again, "message");
    if (again.AsString() != name) ++Mixed;
    DoOutput("end " + name);
  }
};

TEST(CommandOutput, ConcurrentLinesStayWholeAndCommandsRunOneAtATime) {
  constexpr int kPrinters = 3, kLinesEach = 300, kCommanders = 2, kCommandsEach = 100;

  // The sink writes one byte at a time, so lines would interleave unless the
  // front-end writes them one at a time.
  std::mutex bytesLock;
  std::string bytes;
  TStressLog log;
  // The sink takes its lock once per byte and yields every eighth byte. Bytes from two lines
  // therefore mix unless the front-end hands over one whole line at a time.
  log.SetOutput([&](const std::string& Line) {
    const std::string text = Line + '\n';
    for (size_t i = 0; i < text.size(); ++i) {
      {
        std::lock_guard<std::mutex> guard(bytesLock);
        bytes += text[i];
      }
      if (i % 8 == 0) std::this_thread::yield();
    }
  });

  // The expected lines are 3×300 printer lines plus 2×100 begin and end pairs, 1300 in all, each
  // counted once.
  std::map<std::string, int> expected;
  std::vector<std::thread> threads;
  for (int p = 0; p < kPrinters; ++p) {
    for (int i = 0; i < kLinesEach; ++i)
      ++expected["{\"event\": \"message\", \"printer\": " + std::to_string(p) +
                 ", \"line\": " + std::to_string(i) + "}"];
    threads.emplace_back([&log, p] {
      for (int i = 0; i < kLinesEach; ++i)
        log.DoOutput("{\"event\": \"message\", \"printer\": " + std::to_string(p) +
                     ", \"line\": " + std::to_string(i) + "}");
    });
  }
  for (int t = 0; t < kCommanders; ++t) {
    for (int i = 0; i < kCommandsEach; ++i) {
      const std::string name = "c" + std::to_string(t) + "-" + std::to_string(i);
      ++expected["begin " + name];
      ++expected["end " + name];
    }
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kCommandsEach; ++i)
        log.DoJSON("{\"message\":\"c" + std::to_string(t) + "-" + std::to_string(i) + "\"}");
    });
  }
  for (auto& thread : threads) thread.join();

  std::map<std::string, int> seen;
  std::istringstream in(bytes);
  std::string line;
  int broken = 0;
  while (std::getline(in, line)) {
    // At most 3 broken lines are reported, to keep the output short, but every line is still
    // tallied.
    if (!expected.count(line) && broken++ < 3) ADD_FAILURE() << "broken line: " << line;
    ++seen[line];
  }
  EXPECT_EQ(broken, 0);
  EXPECT_TRUE(seen == expected) << "lines lost or repeated";
  EXPECT_EQ(log.Mixed.load(), 0);
  // The last byte is a newline, so the final line was written whole.
  EXPECT_EQ(bytes.back(), '\n');
}

// ---------------------------------------------------------------------------
// Log server

using test::IsGuidText;
using test::kWSOpText;
using test::TkstTestWSClient;
using test::TkstTestWSFrame;
using test::TOutputLines;

// A front-end whose log server listens on 127.0.0.1, on a port the system
// chose.
class LogServerTest : public ::testing::Test {
 protected:
  // The listening line shows port 0, so the real port is read from the first binding and must be
  // nonzero.
  void SetUp() override {
    Log.SetOutput(Lines.Sink());
    Log.Initialize({"-server", "-server.ip", "127.0.0.1", "-server.port", "0"});
    ASSERT_NE(Log.LogServer(), nullptr);
    ASSERT_TRUE(Log.LogServer()->Active());
    Port = Log.LogServer()->Bindings()[0].Port();
    ASSERT_NE(Port, 0);
  }

  // Connects a WebSocket client and returns the GUID of its connected line.
  std::string ConnectWS(TkstTestWSClient& Client) {
    // from is taken before connecting, so WaitPrefix only looks at lines printed after it.
    const size_t from = Lines.Count();
    if (!Client.Connect("127.0.0.1", Port)) return {};
    // The connected line is awaited before the handshake, since it appears as soon as the TCP
    // connection is taken.
    const std::string line = Lines.WaitPrefix("Client ", from);
    if (Client.Handshake() != 101) return {};
    return GuidOfClientLine(line);
  }
  // A plain TCP client is known once its bytes were taken as a command.
  std::string ConnectRaw(TkstTestWSClient& Client) {
    const size_t from = Lines.Count();
    if (!Client.Connect("127.0.0.1", Port)) return {};
    return GuidOfClientLine(Lines.WaitPrefix("Client ", from));
  }
  static std::string GuidOfClientLine(const std::string& Line) {
    // "Client <GUID> connected from 127.0.0.1"
    const std::string guid = Line.size() > 39 ? Line.substr(7, 32) : std::string();
    EXPECT_EQ(Line, "Client " + guid + " connected from 127.0.0.1");
    EXPECT_TRUE(IsGuidText(guid)) << Line;
    return guid;
  }
  // The next text message, or "" when none came in time.
  static std::string NextText(TkstTestWSClient& Client) {
    TkstTestWSFrame frame;
    if (!Client.ReadMessage(frame)) return "<no message>";
    // Server frames must be unmasked text.
    EXPECT_EQ(frame.Opcode, kWSOpText);
    EXPECT_FALSE(frame.Masked);
    return frame.Payload;
  }
  // Reads raw bytes until Text has arrived; what came before it is kept in
  // Skipped.
  static bool RawReceives(TkstTestWSClient& Client, const std::string& Text,
                          std::string* Skipped = nullptr) {
    std::string got;
    // Reading stops after a million bytes, or at once when RecvRaw returns nothing.
    for (int i = 0; i < 1000000; ++i) {
      if (got.size() >= Text.size() &&
          got.compare(got.size() - Text.size(), Text.size(), Text) == 0) {
        if (Skipped) *Skipped = got.substr(0, got.size() - Text.size());
        return true;
      }
      // One byte as soon as it is there.
      const std::string more = Client.RecvRaw(1);
      if (more.empty()) return false;
      got += more;
    }
    return false;
  }

  TOutputLines Lines;
  TkstCommandLog_WSServer Log;
  uint16_t Port = 0;
};

// These are the output lines the heartbeat command (interval 7) and the watchdog command (interval
// 9) print.
const char kHeartBeatLine7[] =
    "{\"event\": \"options\", \"params\":{\"heartbeat\": {\"enabled\": true, \"interval\": 7}}}";
const char kWatchDogLine9[] =
    "{\"event\": \"options\", \"params\":{\"watchdog\": {\"enabled\": false, \"interval\": 9}}}";

TEST_F(LogServerTest, ListeningLineAndOneBindingOnly) {
  // The listening line shows the configured port 0, not the one the system chose.
  EXPECT_EQ(Lines.Items().at(0), "Server Listening on 127.0.0.1:0");
  ASSERT_EQ(Log.LogServer()->Bindings().Count(), 1u);
  EXPECT_EQ(Log.LogServer()->Bindings()[0].IP(), "127.0.0.1");
  // The port is taken: a second front-end on it fails, printing nothing.
  TOutputLines other;
  TkstCommandLog_WSServer second;
  second.SetOutput(other.Sink());
  try {
    // Binding the same address and port again throws TkstTCPCouldNotBindSocket and prints no line.
    second.Initialize({"-server", "-server.ip", "127.0.0.1", "-server.port", std::to_string(Port)});
    ADD_FAILURE() << "bound twice";
  } catch (const TkstException& e) {
    EXPECT_STREQ(e.ClassName(), "TkstTCPCouldNotBindSocket");
  }
  EXPECT_EQ(other.Count(), 0u);
}

TEST_F(LogServerTest, ClientsRunCommandsAndReceiveEveryOutputLine) {
  TkstTestWSClient ws;
  const std::string wsGuid = ConnectWS(ws);
  ASSERT_FALSE(wsGuid.empty());

  // A WebSocket client's command: the line is printed and reaches it.
  ws.SendText(
      "{\"message\":\"heartbeat\",\"params\":{\"heartbeat\":{\"enabled\":true,\"interval\":7}}}");
  EXPECT_EQ(NextText(ws), kHeartBeatLine7);
  EXPECT_GE(Lines.WaitLine(kHeartBeatLine7), 0);

  // A plain TCP client: its raw bytes are a command, and every output line
  // reaches it as bytes (no line ending) and reaches the WebSocket client.
  TkstTestWSClient raw;
  ASSERT_TRUE(raw.Connect("127.0.0.1", Port));
  raw.SendRaw(
      "{\"message\":\"watchdog\",\"params\":{\"watchdog\":{\"enabled\":false,\"interval\":9}}}");
  // The raw client receives the output line with no line ending after it.
  EXPECT_TRUE(RawReceives(raw, kWatchDogLine9));
  EXPECT_EQ(NextText(ws), kWatchDogLine9);

  // A binary message is a command too.
  ws.SendBinary(
      "{\"message\":\"heartbeat\",\"params\":{\"heartbeat\":{\"enabled\":true,\"interval\":7}}}");
  EXPECT_EQ(NextText(ws), kHeartBeatLine7);
  EXPECT_TRUE(RawReceives(raw, kHeartBeatLine7));

  // A console command's line reaches both clients.
  Log.DoJSON(
      "{\"message\":\"watchdog\",\"params\":{\"watchdog\":{\"enabled\":false,\"interval\":9}}}");
  EXPECT_EQ(NextText(ws), kWatchDogLine9);
  EXPECT_TRUE(RawReceives(raw, kWatchDogLine9));

  // The log server's own client lines are printed but not broadcast.
  ws.Close();
  EXPECT_GE(Lines.WaitLine("Client " + wsGuid + " disconnected from 127.0.0.1"), 0);
  Log.DoJSON(
      "{\"message\":\"heartbeat\",\"params\":{\"heartbeat\":{\"enabled\":true,\"interval\":7}}}");
  std::string skipped;
  EXPECT_TRUE(RawReceives(raw, kHeartBeatLine7, &skipped));
  // Nothing comes before the heartbeat line, so the WebSocket client's disconnect line was printed
  // but never sent to the raw client.
  EXPECT_EQ(skipped, "");
}

TEST_F(LogServerTest, FailingCommandDropsThatClientOnly) {
  TkstTestWSClient bad;
  const std::string badGuid = ConnectWS(bad);
  ASSERT_FALSE(badGuid.empty());
  TkstTestWSClient good;
  ASSERT_FALSE(ConnectWS(good).empty());
  // Surely served once its own command's line came back.
  good.SendText(
      "{\"message\":\"heartbeat\",\"params\":{\"heartbeat\":{\"enabled\":true,\"interval\":7}}}");
  EXPECT_EQ(NextText(good), kHeartBeatLine7);

  // The port "abc" fails to convert. The error line is printed before that client's disconnect
  // line, and the main server stays inactive.
  bad.SendText("{\"message\":\"start\",\"params\":{\"port\":\"abc\"}}");
  EXPECT_TRUE(bad.WaitClosed());
  const long error = Lines.WaitLine("'abc' is not a valid integer value");
  EXPECT_GE(error, 0);
  EXPECT_GT(Lines.WaitLine("Client " + badGuid + " disconnected from 127.0.0.1"), error);
  EXPECT_FALSE(Log.WSServer().Active());

  // The other client and the console go on.
  Log.DoJSON(
      "{\"message\":\"watchdog\",\"params\":{\"watchdog\":{\"enabled\":false,\"interval\":9}}}");
  EXPECT_EQ(NextText(good), kWatchDogLine9);
  good.SendText(
      "{\"message\":\"heartbeat\",\"params\":{\"heartbeat\":{\"enabled\":true,\"interval\":7}}}");
  EXPECT_EQ(NextText(good), kHeartBeatLine7);

  // A plain TCP client whose bytes are no valid command is dropped as well:
  // here a port that does not convert.
  TkstTestWSClient raw;
  ASSERT_TRUE(raw.Connect("127.0.0.1", Port));
  // The error line must name the value "x".
  raw.SendRaw("{\"message\":\"heartbeat\",\"interval\":\"x\"}");
  EXPECT_TRUE(raw.WaitClosed());
  EXPECT_GE(Lines.WaitLine("'x' is not a valid integer value"), 0);
}

TEST(CommandLogServer, AllAddressesMeansNoBinding) {
  // "*" adds no binding, so the listener takes every address of the port.
  TOutputLines lines;
  TkstCommandLog_WSServer log;
  log.SetOutput(lines.Sink());
  // With no -server.ip, the listening line shows "*" and at least one binding exists after the
  // start.
  log.Initialize({"-server", "-server.port", "0"});
  ASSERT_NE(log.LogServer(), nullptr);
  EXPECT_TRUE(log.LogServer()->Active());
  EXPECT_EQ(lines.Items(), std::vector<std::string>{"Server Listening on *:0"});
  ASSERT_GE(log.LogServer()->Bindings().Count(), 1u);
  const uint16_t port = log.LogServer()->Bindings()[0].Port();
  TkstTestWSClient client;
  EXPECT_TRUE(client.Connect("127.0.0.1", port));
  EXPECT_EQ(client.Handshake(), 101);
}

TEST(CommandLogServer, IPv6Address) {
  // The test is skipped where the machine has no IPv6.
  if (!TkstTCPSocketHandle::IPv6Available()) GTEST_SKIP() << "no IPv6 on this machine";
  TOutputLines lines;
  TkstCommandLog_WSServer log;
  log.SetOutput(lines.Sink());
  log.Initialize({"-server", "-server.ip", "::1", "-server.port", "0"});
  EXPECT_EQ(lines.Items(), std::vector<std::string>{"Server Listening on ::1:0"});
  ASSERT_EQ(log.LogServer()->Bindings().Count(), 1u);
  EXPECT_EQ(log.LogServer()->Bindings()[0].IPVersion(), ipV6);
  TkstTestWSClient client;
  EXPECT_TRUE(client.Connect("::1", log.LogServer()->Bindings()[0].Port()));
  EXPECT_EQ(client.Handshake(), 101);
  // The main server's start takes an IPv6 host the same way.
  log.DoJSON(R"({"message":"start","params":{"host":"::1","port":0}})");
  ASSERT_TRUE(log.WSServer().Active());
  EXPECT_EQ(log.WSServer().Bindings()[0].IPVersion(), ipV6);
  TkstTestWSClient main;
  EXPECT_TRUE(main.Connect("::1", log.WSServer().Bindings()[0].Port()));
  EXPECT_EQ(main.Handshake(), 101);
}

}  // namespace
}  // namespace kst
