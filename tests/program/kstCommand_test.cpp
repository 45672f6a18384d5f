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
#include "program/kstWSServer.h"

namespace kst {
namespace {

// Collects output lines in memory.
struct TLines {
  std::mutex Lock;
  std::vector<std::string> Items;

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
    std::string value = "untouched";
    EXPECT_EQ(FindCmdLineSwitch(c.Args, c.Switch, &value), c.Found == kFound);
    EXPECT_EQ(value, c.Value);
    EXPECT_EQ(FindCmdLineSwitch(c.Args, c.Switch), c.Found == kFound);
  }
}

TEST(CommandSwitches, InitializeWithoutLogServer) {
  struct TInitCase {
    const char* Name;
    std::vector<std::string> Args;
    const char* ErrorClass;  // nullptr: no error
    const char* Message;
  };
  const TInitCase cases[] = {
      {"no switches", {}, nullptr, ""},
      {"port without server", {"-server.port", "abc"}, nullptr, ""},
      {"server on the default port",
       {"-server"},
       "TkstException",
       "Log server is not available in this build"},
      {"server with ip and port",
       {"/Server", "-server.ip", "127.0.0.1", "-server.port:5000"},
       "TkstException",
       "Log server is not available in this build"},
      {"server port not a number",
       {"-server", "-server.port", "abc"},
       "TkstConvertError",
       "'abc' is not a valid integer value"},
      {"server port after colon",
       {"-SERVER", "-SERVER.PORT:x1"},
       "TkstConvertError",
       "'x1' is not a valid integer value"},
      {"server port missing falls back to 8080",
       {"-server", "-server.port"},
       "TkstException",
       "Log server is not available in this build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TLines lines;
    TkstCommandLog_WSServer log;
    log.SetOutput(lines.Sink());
    if (!c.ErrorClass) {
      EXPECT_NO_THROW(log.Initialize(c.Args));
    } else {
      try {
        log.Initialize(c.Args);
        ADD_FAILURE() << "no error";
      } catch (const TkstException& e) {
        EXPECT_STREQ(e.ClassName(), c.ErrorClass);
        EXPECT_EQ(e.Message(), c.Message);
      }
    }
    EXPECT_TRUE(lines.Items.empty());
  }
}

TEST(CommandParams, GetParamValue) {
  TkstCommandLog log;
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
  EXPECT_THROW(host.AsInteger(), TkstConvertError);
}

// A parent whose lookup fails.
class TFailingMember : public TkstObjectJSON {
 public:
  std::shared_ptr<IkstObjectJSON> Node(const std::string&) const override {
    throw TkstListError("lookup failed");
  }
};

TEST(CommandParams, ErrorWhileReadingGivesEmptyText) {
  TkstCommandLog log;
  TkstVariant result(int32_t{5});
  log.GetParamValue(result, "x", std::make_shared<TFailingMember>());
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
  EXPECT_THROW(log.DoJSON("{\"message\":\"stop\"}"), TkstAbstractError);
  // The document was still read before the command ran.
  EXPECT_EQ(log.JSON()->Text(), "{\"message\":\"stop\"}");
}

const std::vector<std::string> kBaseUsage = {
    "***TCP Server***",
    "***Start application using the following parameters***",
    "[enable server on port 8080] -server",
    "[enable server on port 4000] -server -server.port 4000",
    "[enable server on ip 192.168.1.1 and port 5000] -server -server.ip 192.168.1.1 -server.port "
    "5000",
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
  std::atomic<int> Mixed{0};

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
    if (!expected.count(line) && broken++ < 3) ADD_FAILURE() << "broken line: " << line;
    ++seen[line];
  }
  EXPECT_EQ(broken, 0);
  EXPECT_TRUE(seen == expected) << "lines lost or repeated";
  EXPECT_EQ(log.Mixed.load(), 0);
  EXPECT_EQ(bytes.back(), '\n');
}

}  // namespace
}  // namespace kst
