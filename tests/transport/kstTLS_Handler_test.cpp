/*
 * Tests the TLS server I/O handler and its byte layer against real clients over loopback TCP.
 * Three kinds of client run the same "hello QUIT" exchange against an echo server and compare
 * answers of one shape: Python's ssl module and the openssl s_client tool as subprocesses, and an
 * in-process OpenSSL client on memory buffers. TLSTest makes the certificates once per suite and
 * writes the Python script next to them. TLSServerTest owns a TkstTCPServer whose callbacks record
 * connects and exceptions in an event log; each case attaches a handler with StartTLS and removes
 * it with Stop before the options change. TLSLayerTest drives one TkstTLSLayer directly over a
 * socket pair, with the server handshake on a thread of its own.
 */
#include "transport/kstTLS_Handler.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kstTCP_TestSupport.h"
#include "support/kstTestCerts.h"

namespace kst {
namespace {

using test::TEventLog;
using test::TkstTestCerts;
using test::TSocket;

// Tests that need Python skip when this exact path is not executable; no other interpreter is
// searched for.
constexpr char kPython[] = "/usr/bin/python3";
// Poll limit for FeedFromSocket, in milliseconds, the same 20 seconds as kWait.
constexpr int kWaitMs = 20000;

// Connects, sends "hello QUIT\n" and prints "OK <version> <echo>" or
// "ERR <class> <message>".
constexpr char kPythonClient[] = R"PY(
import argparse, socket, ssl
p = argparse.ArgumentParser()
p.add_argument('port', type=int)
p.add_argument('--ca')
p.add_argument('--cert')
p.add_argument('--key')
p.add_argument('--min')
p.add_argument('--max')
a = p.parse_args()
versions = {'1.2': ssl.TLSVersion.TLSv1_2, '1.3': ssl.TLSVersion.TLSv1_3}
try:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(a.ca)
    if a.cert:
        context.load_cert_chain(a.cert, a.key)
    if a.min:
        context.minimum_version = versions[a.min]
    if a.max:
        context.maximum_version = versions[a.max]
    with socket.create_connection(('127.0.0.1', a.port), timeout=20) as raw:
        with context.wrap_socket(raw, server_hostname='localhost') as tls:
            tls.sendall(b'hello QUIT\n')
            data = b''
            while not data.endswith(b'\n'):
                chunk = tls.recv(4096)
                if not chunk:
                    break
                data += chunk
            print('OK', tls.version(), data.decode().strip())
except Exception as e:
    print('ERR', type(e).__name__, e)
)PY";

// Output (stdout and stderr) of a shell command.
std::string RunCommand(const std::string& Command) {
  std::string output;
  // Appending "2>&1" puts the tools' error text into the output the tests search. The popen
  // failure text matches none of the expected answers, so it shows up as a failed expectation.
  FILE* pipe = popen((Command + " 2>&1").c_str(), "r");
  if (!pipe) return "popen failed";
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  // pclose waits for the child, but its exit status is dropped: callers judge a run only by the
  // text it printed.
  pclose(pipe);
  return output;
}

// Checks only that the fixed path exists and may be executed, not which Python version it is.
bool HavePython() { return access(kPython, X_OK) == 0; }
bool HaveOpenSSLTool() {
  // echo runs only when command -v succeeded, and its path output goes to /dev/null, so exactly
  // "yes\n" means the tool is on PATH.
  return RunCommand("command -v openssl >/dev/null && echo yes") == "yes\n";
}

// Without a newline, find gives npos and substr keeps the whole text; "OK TLSv1.3 hello
// QUIT\nmore" gives "OK TLSv1.3 hello QUIT".
std::string FirstLine(const std::string& Text) { return Text.substr(0, Text.find('\n')); }

std::string OpenSSLErrors() {
  std::string text;
  // Drains OpenSSL's per-thread error queue, oldest first, into one space-separated line; an empty
  // queue gives an empty string.
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += buffer;
    text += ' ';
  }
  return text;
}

// A TLS client on a blocking loopback socket. OpenSSL works on memory
// buffers here, so a test decides how records are cut into TCP sends.
class TTLSClient {
 public:
  // Settings for one in-process client; CAFile is what the server chain must verify against.
  struct TConfig {
    std::string CAFile;
    std::string CertFile;  // none: no client certificate
    std::string KeyFile;
    // An OpenSSL protocol constant such as TLS1_2_VERSION, passed unchanged to
    // SSL_CTX_set_max_proto_version.
    int MaxVersion = 0;  // 0: the highest
  };

  // The load calls' results are not checked, so a bad file shows up later as a failed handshake
  // with OpenSSL's reasons in Error.
  TTLSClient(TSocket Socket, const TConfig& Config) : FSocket(std::move(Socket)) {
    FContext = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(FContext, Config.CAFile.c_str(), nullptr);
    // Together with SSL_set1_host below, the handshake fails unless the server chain verifies
    // against CAFile and names localhost.
    SSL_CTX_set_verify(FContext, SSL_VERIFY_PEER, nullptr);
    if (Config.MaxVersion) SSL_CTX_set_max_proto_version(FContext, Config.MaxVersion);
    if (!Config.CertFile.empty()) {
      SSL_CTX_use_certificate_file(FContext, Config.CertFile.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(FContext, Config.KeyFile.c_str(), SSL_FILETYPE_PEM);
    }
    FSSL = SSL_new(FContext);
    BIO* in = BIO_new(BIO_s_mem());
    // With -1 as the end-of-file result, an empty input BIO means "retry" rather than end of
    // stream. OpenSSL then reports SSL_ERROR_WANT_READ, and the caller feeds it bytes from the
    // socket.
    BIO_set_mem_eof_return(in, -1);
    FOut = BIO_new(BIO_s_mem());
    FIn = in;
    // SSL_set_bio hands both BIOs to FSSL, which frees them in SSL_free; FIn and FOut are only
    // borrowed pointers after this.
    SSL_set_bio(FSSL, FIn, FOut);
    SSL_set1_host(FSSL, "localhost");
    // Sets the client role, since the handshake is driven by SSL_do_handshake and not SSL_connect.
    SSL_set_connect_state(FSSL);
  }
  ~TTLSClient() {
    SSL_free(FSSL);
    SSL_CTX_free(FContext);
  }
  TTLSClient(const TTLSClient&) = delete;
  TTLSClient& operator=(const TTLSClient&) = delete;

  // Each round runs OpenSSL once and sends whatever it produced before looking at the result,
  // because the server can answer only after it has seen this flight. On WANT_READ it waits for
  // one socket read; the 100 rounds bound the loop.
  bool Handshake() {
    for (int step = 0; step < 100; ++step) {
      // Cleared first so the reasons OpenSSLErrors collects belong to this step alone.
      ERR_clear_error();
      const int result = SSL_do_handshake(FSSL);
      const int error = SSL_get_error(FSSL, result);
      // Flushed before checking success, because the step that finishes the handshake can still
      // leave the client's last flight in FOut.
      if (!Flush()) return false;
      if (result == 1) return true;
      if (error != SSL_ERROR_WANT_READ) {
        FError = "handshake: " + OpenSSLErrors();
        return false;
      }
      if (!FeedFromSocket()) return false;
    }
    FError = "handshake: too many steps";
    return false;
  }
  // One record, kept until Flush.
  void Queue(const std::string& Text) {
    // SSL_write_ex only fills FOut; nothing reaches the socket until Flush. Several Queue calls
    // before one Flush therefore put several records into one TCP send. The result is ignored.
    size_t written = 0;
    SSL_write_ex(FSSL, Text.data(), Text.size(), &written);
  }
  // Sends everything queued in one send().
  bool Flush() {
    // BIO_ctrl_pending is the number of encrypted bytes waiting in FOut. TSocket::Send stops
    // quietly on a socket error, so a broken connection surfaces at the next read.
    const size_t size = BIO_ctrl_pending(FOut);
    if (size == 0) return true;
    std::string bytes(size, '\0');
    BIO_read(FOut, bytes.data(), static_cast<int>(size));
    FSocket.Send(bytes);
    return true;
  }
  bool Write(const std::string& Text) {
    Queue(Text);
    return Flush();
  }
  // Up to Count plain bytes; less when the server closes, fails or stays
  // silent for the whole wait.
  std::string Read(size_t Count) {
    std::string text;
    while (text.size() < Count) {
      char chunk[4096];
      size_t got = 0;
      ERR_clear_error();
      // Asks for no more than is still missing, so a Read never takes bytes beyond Count out of
      // OpenSSL.
      const int ok = SSL_read_ex(FSSL, chunk, std::min(sizeof chunk, Count - text.size()), &got);
      const int error = ok ? SSL_ERROR_NONE : SSL_get_error(FSSL, 0);
      // Reading can make OpenSSL queue bytes to send, such as an alert, so they are flushed on
      // every round.
      Flush();
      if (ok) {
        text.append(chunk, got);
        continue;
      }
      // SSL_ERROR_ZERO_RETURN is the server's close_notify. It is kept for CloseNotifySeen so a
      // test can tell a clean TLS close from a bare TCP close.
      if (error == SSL_ERROR_ZERO_RETURN) {
        FCloseNotify = true;
        break;
      }
      if (error != SSL_ERROR_WANT_READ) {
        FError = "read: " + OpenSSLErrors();
        break;
      }
      // On failure FeedFromSocket leaves "no answer", "closed" or "reset" in FError, and Read
      // returns the text gathered so far.
      if (!FeedFromSocket()) break;
    }
    return text;
  }
  // Sends close_notify.
  void Shutdown() {
    // Queues close_notify and sends it; the client does not wait for the server's own
    // close_notify.
    SSL_shutdown(FSSL);
    Flush();
  }
  std::string Version() const { return SSL_get_version(FSSL); }
  std::string Cipher() const { return SSL_get_cipher_name(FSSL); }
  bool CloseNotifySeen() const { return FCloseNotify; }
  const std::string& Error() const { return FError; }
  const TSocket& Socket() const { return FSocket; }

 private:
  // Waits up to kWaitMs for the socket and passes one recv's bytes to OpenSSL through FIn. A poll
  // timeout or error gives "no answer", recv 0 (a FIN) gives "closed", and any recv error gives
  // "reset". One read may hold part of a record or several records; OpenSSL reassembles them.
  bool FeedFromSocket() {
    pollfd p{FSocket.Fd(), POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) <= 0) {
      FError = "no answer";
      return false;
    }
    char chunk[16384];
    const ssize_t n = ::recv(FSocket.Fd(), chunk, sizeof chunk, 0);
    if (n <= 0) {
      FError = n == 0 ? "closed" : "reset";
      return false;
    }
    BIO_write(FIn, chunk, static_cast<int>(n));
    return true;
  }

  TSocket FSocket;
  SSL_CTX* FContext = nullptr;
  SSL* FSSL = nullptr;
  BIO* FIn = nullptr;
  BIO* FOut = nullptr;
  bool FCloseNotify = false;
  // Reason of the latest failure; each new failure overwrites it.
  std::string FError;
};

// The certificates every test of this file shares.
class TLSTest : public ::testing::Test {
 protected:
  // Made once for the whole suite; client.py is written into the certificate directory so Python()
  // can run it by path.
  static void SetUpTestSuite() {
    FCerts = std::make_unique<TkstTestCerts>();
    std::ofstream(FCerts->Path("client.py")) << kPythonClient;
  }
  static void TearDownTestSuite() { FCerts.reset(); }

  // Trusts the test CA, sends no client certificate and sets no version limit.
  static TTLSClient::TConfig ClientConfig() { return {FCerts->CAFile(), "", "", 0}; }
  static TTLSClient::TConfig TrustedClientConfig() {
    return {FCerts->CAFile(), FCerts->ClientCertFile(), FCerts->ClientKeyFile(), 0};
  }

  static std::unique_ptr<TkstTestCerts> FCerts;
};

std::unique_ptr<TkstTestCerts> TLSTest::FCerts;

// A TLS echo server on 127.0.0.1: echoes what arrives and disconnects after
// a chunk that holds "QUIT".
class TLSServerTest : public TLSTest {
 protected:
  // Port 0 lets the system pick a free port, which Port() reads back after activation. OnConnect
  // logs "peer:<subject>" only when the layer is TLS and already out of pass-through, and "plain"
  // otherwise. Exceptions are logged as "exception:<text>", which tests count by prefix.
  void SetUp() override {
    FServer.Bindings().Add("127.0.0.1", 0, ipV4);
    FServer.OnConnect = [this](TkstTCPContext& Context) {
      // dynamic_cast gives null when the connection's layer is not a TLS layer.
      auto* tls = dynamic_cast<TkstTLSLayer*>(&Context.Connection().IOHandler().Layer());
      FLog.Add(tls && !tls->PassThrough() ? "peer:" + tls->PeerCertificateSubject() : "plain");
    };
    FServer.OnExecute = [](TkstTCPContext& Context) { Echo(Context); };
    FServer.OnException = [this](TkstTCPContext&, const std::exception& E) {
      FLog.Add(std::string("exception:") + E.what());
    };
    // Defaults of a working setup; each test changes FOptions before calling StartTLS.
    FOptions.CertFile = FCerts->ServerCertFile();
    FOptions.KeyFile = FCerts->ServerKeyFile();
    FOptions.RootCertFile = FCerts->CAFile();
  }
  // Deactivates even when the test already called Stop; a handler left attached is not detached
  // here.
  void TearDown() override { FServer.SetActive(false); }

  // Echoes each chunk as it arrives and disconnects after a chunk holding "QUIT", so "hello
  // QUIT\n" comes back once and then the connection ends.
  static void Echo(TkstTCPContext& Context) {
    TkstTCPIOHandler& io = Context.Connection().IOHandler();
    if (io.InputBufferIsEmpty() && !io.CheckForDataOnSource(kTCPInfiniteTimeout)) return;
    TkstBytes data;
    io.ReadBytes(data, -1);
    if (data.empty()) return;
    io.Write(data);
    // Searches only this chunk, so "QUIT" split across two reads would not end the connection;
    // every client here sends the line in one write.
    if (std::string(data.begin(), data.end()).find("QUIT") != std::string::npos)
      Context.Connection().Disconnect();
  }

  // A handler made for FOptions, as the server component makes it.
  std::shared_ptr<TkstTLSServerIOHandler> AttachTLS() {
    auto handler = std::make_shared<TkstTLSServerIOHandler>();
    // Reads FOptions.Password when the callback runs, not when it is installed, so a test may
    // change the pass phrase after attaching.
    handler->OnGetPassword = [this] { return FOptions.Password; };
    handler->Configure(FOptions);
    AttachTLSHandler(FServer, handler);
    return handler;
  }
  std::shared_ptr<TkstTLSServerIOHandler> StartTLS() {
    // A load failure is expected to throw TkstTLSError out of here, leaving the server inactive
    // and the handler attached. Failing cases therefore call Stop or DetachTLSHandler before the
    // next StartTLS.
    auto handler = AttachTLS();
    handler->PrepareActivation(FOptions);
    FServer.SetActive(true);
    return handler;
  }
  void Stop() {
    // Deactivates before detaching; SwitchedOnAndOffTwiceLeavesPlainSockets shows that changing
    // the handler on a running server throws.
    FServer.SetActive(false);
    DetachTLSHandler(FServer);
  }
  // Index follows the order in which bindings were added; SetUp's binding is 0.
  uint16_t Port(size_t Index = 0) { return FServer.Bindings()[Index].Port(); }

  // "OK <version> <echo>" or "ERR ..." from Python's ssl module.
  std::string Python(uint16_t Port, const std::string& Arguments = "") {
    // timeout 60 bounds the subprocess beyond the script's own 20 s socket timeout. FirstLine
    // keeps the single result line the script prints.
    return FirstLine(RunCommand("timeout 60 " + std::string(kPython) + " " +
                                FCerts->Path("client.py") + " " + std::to_string(Port) + " --ca " +
                                FCerts->CAFile() + " " + Arguments));
  }
  // Everything openssl s_client printed.
  std::string SClient(uint16_t Port, const std::string& Arguments = "") {
    // printf feeds the line on stdin, and -ign_eof keeps s_client reading after stdin ends so the
    // echo is printed. -brief prints the "Protocol version:" and "Verification:" lines the tests
    // search. -verify_return_error ends the run when verification fails.
    return RunCommand("printf 'hello QUIT\\n' | timeout 60 openssl s_client -connect 127.0.0.1:" +
                      std::to_string(Port) + " -servername localhost -CAfile " + FCerts->CAFile() +
                      " -verify_return_error -brief -ign_eof " + Arguments);
  }
  // The same exchange with the in-process client: "OK <version> <echo>" or
  // "ERR <what failed>".
  std::string CppClient(uint16_t Port, const TTLSClient::TConfig& Config) {
    // If the connect failed, the socket is invalid and the failure comes back as a handshake
    // error.
    TTLSClient client(test::ConnectTo("127.0.0.1", Port), Config);
    if (!client.Handshake()) return "ERR " + client.Error();
    client.Write("hello QUIT\n");
    // 11 is the length of "hello QUIT\n"; a short answer returns the reason the client recorded.
    const std::string echo = client.Read(11);
    if (echo != "hello QUIT\n") return "ERR " + client.Error();
    // OpenSSL's version text, such as "TLSv1.3", has the same form as Python's tls.version(), so
    // all clients' answers compare to one string.
    return "OK " + client.Version() + " hello QUIT";
  }
  // No TLS at all: on a TLS port the plain line is not echoed, so the result differs from the line
  // sent.
  std::string PlainEcho(uint16_t Port) {
    TSocket client = test::ConnectTo("127.0.0.1", Port);
    client.Send("hello QUIT\n");
    return client.Recv(11);
  }
  size_t CountStartingWith(const std::string& Prefix) const {
    size_t n = 0;
    // rfind(Prefix, 0) == 0 is a starts-with test; Events copies the log under its lock.
    for (const auto& event : FLog.Events()) n += event.rfind(Prefix, 0) == 0;
    return n;
  }
  // Waits until more than Seen events start with Prefix.
  bool WaitForEventStartingWith(const std::string& Prefix, size_t Seen = 0) {
    // Seen is counted before the action, so an event left over from an earlier case cannot satisfy
    // the wait.
    return test::WaitUntil([&] { return CountStartingWith(Prefix) > Seen; });
  }

  TEventLog FLog;
  TkstWSSSL_Options FOptions;
  // Declared last so it is destroyed first, while FLog and FOptions, which its callbacks and
  // OnGetPassword use, still exist.
  TkstTCPServer FServer;
};

enum TAccepts { kRefused, kAccepted };

// One server version setting and the result each kind of client should get.
struct TVersionCase {
  TwsTLSVersions Version;
  const char* Negotiated;  // with a client that offers TLS 1.2 and 1.3
  TAccepts Only12;         // a client that offers TLS 1.2 alone
  TAccepts Only13;         // a client that offers TLS 1.3 alone
};

// The choice without a version takes the highest both sides have and never
// goes below TLS 1.2; a named version is the only one served.
const TVersionCase kVersionCases[] = {
    {tlsUndefined, "TLSv1.3", kAccepted, kAccepted},
    {tls1_2, "TLSv1.2", kAccepted, kRefused},
    {tls1_3, "TLSv1.3", kRefused, kAccepted},
};

// Restarts the server for each version setting and runs three Python clients: unrestricted, capped
// at 1.2, and starting at 1.3. Refusals are checked only by the "ERR" prefix, because the
// exception class and text come from Python and its OpenSSL.
TEST_F(TLSServerTest, PythonClientsNegotiateTheChosenVersion) {
  if (!HavePython()) GTEST_SKIP() << kPython << " is missing";
  for (const TVersionCase& c : kVersionCases) {
    // The enum has no printer, so it is traced as its number.
    SCOPED_TRACE(static_cast<int>(c.Version));
    FOptions.Version = c.Version;
    StartTLS();
    EXPECT_EQ(Python(Port()), std::string("OK ") + c.Negotiated + " hello QUIT");
    const std::string only12 = Python(Port(), "--max 1.2");
    if (c.Only12 == kAccepted) {
      EXPECT_EQ(only12, "OK TLSv1.2 hello QUIT");
    } else {
      EXPECT_EQ(only12.rfind("ERR", 0), 0u) << only12;
    }
    const std::string only13 = Python(Port(), "--min 1.3");
    if (c.Only13 == kAccepted) {
      EXPECT_EQ(only13, "OK TLSv1.3 hello QUIT");
    } else {
      EXPECT_EQ(only13.rfind("ERR", 0), 0u) << only13;
    }
    // Stopping inside the loop lets the next StartTLS attach a fresh handler to a stopped server.
    Stop();
  }
}

TEST_F(TLSServerTest, OpenSSLClientsNegotiateTheChosenVersion) {
  if (!HaveOpenSSLTool()) GTEST_SKIP() << "openssl is missing";
  for (const TVersionCase& c : kVersionCases) {
    SCOPED_TRACE(static_cast<int>(c.Version));
    FOptions.Version = c.Version;
    StartTLS();
    // Certificate verification and the echo are checked only for the unrestricted client.
    const std::string output = SClient(Port());
    EXPECT_NE(output.find(std::string("Protocol version: ") + c.Negotiated + "\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("Verification: OK"), std::string::npos) << output;
    EXPECT_NE(output.find("hello QUIT"), std::string::npos) << output;
    const std::string only12 = SClient(Port(), "-tls1_2");
    // Compares two bools: the echo must appear exactly when this client is expected to be
    // accepted.
    EXPECT_EQ(only12.find("hello QUIT") != std::string::npos, c.Only12 == kAccepted) << only12;
    const std::string only13 = SClient(Port(), "-tls1_3");
    EXPECT_EQ(only13.find("hello QUIT") != std::string::npos, c.Only13 == kAccepted) << only13;
    Stop();
  }
}

// The obsolete versions are only ever used when asked for by name, and then
// they must work rather than start a server no client can reach.
TEST_F(TLSServerTest, ExplicitTLS10IsServedAndNothingElse) {
  if (!HaveOpenSSLTool()) GTEST_SKIP() << "openssl is missing";
  FOptions.Version = tls1_0;
  StartTLS();
  // Lowers s_client's security level so its OpenSSL allows TLS 1.0 at all.
  const std::string output = SClient(Port(), "-tls1 -cipher DEFAULT@SECLEVEL=0");
  // Skips rather than fails when the local tool cannot offer TLS 1.0.
  if (output.find("unknown option") != std::string::npos ||
      output.find("no protocols available") != std::string::npos)
    GTEST_SKIP() << "this openssl cannot speak TLS 1.0: " << output;
  EXPECT_NE(output.find("Protocol version: TLSv1\n"), std::string::npos) << output;
  EXPECT_NE(output.find("hello QUIT"), std::string::npos) << output;
  // The in-process client keeps its default settings and must be refused, so the server offers TLS
  // 1.0 alone.
  EXPECT_EQ(CppClient(Port(), ClientConfig()).rfind("ERR", 0), 0u);
}

TEST_F(TLSServerTest, ECDHEWithoutACipherListUsesTheFixedList) {
  FOptions.OpenSSL_Options.ECDHE = true;
  auto handler = StartTLS();
  // With ECDHE set and no list given, the handler fills in this fixed list.
  EXPECT_EQ(handler->SSLOptions().CipherList, "EECDH+AESGCM:EDH+AESGCM:AES256+EECDH:AES256+EDH");
  TTLSClient::TConfig config = ClientConfig();
  // Capped at TLS 1.2 because an OpenSSL cipher list governs only suites up to TLS 1.2; TLS 1.3
  // suites are configured separately.
  config.MaxVersion = TLS1_2_VERSION;
  TTLSClient client(test::ConnectTo("127.0.0.1", Port()), config);
  ASSERT_TRUE(client.Handshake()) << client.Error();
  EXPECT_EQ(client.Cipher().rfind("ECDHE-", 0), 0u) << client.Cipher();
  client.Write("hello QUIT\n");
  EXPECT_EQ(client.Read(11), "hello QUIT\n");
}

// Two bindings. With FOptions.Port 0 both speak TLS; once it names the second binding's port, only
// that binding does and the first stays plain.
TEST_F(TLSServerTest, OnlyThePortChosenBySSLOptionsUsesTLS) {
  FServer.Bindings().Add("127.0.0.1", 0, ipV4);
  FOptions.Port = 0;
  StartTLS();
  EXPECT_EQ(CppClient(Port(0), ClientConfig()), "OK TLSv1.3 hello QUIT");
  EXPECT_EQ(CppClient(Port(1), ClientConfig()), "OK TLSv1.3 hello QUIT");
  Stop();

  // The bindings keep the ports they were given.
  FOptions.Port = Port(1);
  StartTLS();
  EXPECT_EQ(PlainEcho(Port(0)), "hello QUIT\n");
  EXPECT_EQ(CppClient(Port(1), ClientConfig()), "OK TLSv1.3 hello QUIT");
  EXPECT_EQ(CppClient(Port(0), ClientConfig()).rfind("ERR", 0), 0u);
  // On the TLS port the plain line is not echoed back.
  EXPECT_NE(PlainEcho(Port(1)), "hello QUIT\n");
  if (HavePython()) {
    EXPECT_EQ(Python(Port(1)), "OK TLSv1.3 hello QUIT");
    EXPECT_EQ(Python(Port(0)).rfind("ERR", 0), 0u);
  }
}

TEST_F(TLSServerTest, EncryptedKeyStartsOnlyWithTheRightPassPhrase) {
  FOptions.KeyFile = FCerts->ServerEncryptedKeyFile();
  // Wrong pass phrase: activation must fail with a message that names the key file, and the server
  // must stay down.
  FOptions.Password = "wrong";
  try {
    StartTLS();
    ADD_FAILURE() << "started with a wrong pass phrase";
  } catch (const TkstTLSError& E) {
    EXPECT_EQ(std::string(E.what()).rfind("Could not load TLS private key file \"" +
                                              FCerts->ServerEncryptedKeyFile() + "\": ",
                                          0),
              0u)
        << E.what();
  }
  EXPECT_FALSE(FServer.Active());
  // The failed StartTLS left its handler attached; it is removed before the next attempt.
  DetachTLSHandler(FServer);

  // The pass phrase that matches the encrypted key file.
  FOptions.Password = test::kTestKeyPassPhrase;
  StartTLS();
  EXPECT_TRUE(FServer.Active());
  EXPECT_EQ(CppClient(Port(), ClientConfig()), "OK TLSv1.3 hello QUIT");
  if (HavePython()) {
    EXPECT_EQ(Python(Port()), "OK TLSv1.3 hello QUIT");
  }
}

TEST_F(TLSServerTest, PasswordCallbackFailureFailsTheActivation) {
  FOptions.KeyFile = FCerts->ServerEncryptedKeyFile();
  auto handler = AttachTLS();
  // Replaced after AttachTLS so the key load calls a callback that throws.
  handler->OnGetPassword = []() -> std::string { throw std::runtime_error("no vault"); };
  handler->PrepareActivation(FOptions);
  // The callback's own std::runtime_error is expected from SetActive itself, not from
  // PrepareActivation.
  EXPECT_THROW(FServer.SetActive(true), std::runtime_error);
  EXPECT_FALSE(FServer.Active());
}

// One faulty setup: Change breaks one setting of working options, and MessageStart is the expected
// start of the TkstTLSError text.
struct TBadSetup {
  const char* Name;
  std::function<void(TkstWSSSL_Options&, const TkstTestCerts&)> Change;
  const char* MessageStart;
};

TEST_F(TLSServerTest, UnusableFilesOrSettingsFailTheActivation) {
  const TBadSetup cases[] = {
      {"no certificate file set", [](auto& O, auto&) { O.CertFile = ""; },
       "No TLS certificate file is set."},
      {"missing certificate file", [](auto& O, auto& C) { O.CertFile = C.Path("none.pem"); },
       "Could not load TLS certificate file \""},
      {"key file as certificate", [](auto& O, auto& C) { O.CertFile = C.ServerKeyFile(); },
       "Could not load TLS certificate file \""},
      {"no key file set", [](auto& O, auto&) { O.KeyFile = ""; },
       "No TLS private key file is set."},
      {"missing key file", [](auto& O, auto& C) { O.KeyFile = C.Path("none.key"); },
       "Could not load TLS private key file \""},
      {"key of another certificate", [](auto& O, auto& C) { O.KeyFile = C.ClientKeyFile(); },
       "TLS private key \""},
      {"encrypted key without pass phrase",
       [](auto& O, auto& C) { O.KeyFile = C.ServerEncryptedKeyFile(); },
       "Could not load TLS private key file \""},
      {"missing root certificate file",
       [](auto& O, auto& C) { O.RootCertFile = C.Path("none-ca.pem"); },
       "Could not load TLS root certificate file \""},
      {"cipher list without a known cipher",
       [](auto& O, auto&) { O.OpenSSL_Options.CipherList = "NO-SUCH-CIPHER"; },
       "Invalid TLS cipher list \"NO-SUCH-CIPHER\": "},
  };
  // Snapshot of SetUp's working options; Assign restores it before each case so the faults never
  // add up.
  const TkstWSSSL_Options good = FOptions;
  for (const TBadSetup& c : cases) {
    SCOPED_TRACE(c.Name);
    FOptions.Assign(good);
    c.Change(FOptions, *FCerts);
    try {
      StartTLS();
      ADD_FAILURE() << "started";
    } catch (const TkstTLSError& E) {
      EXPECT_EQ(std::string(E.what()).rfind(c.MessageStart, 0), 0u) << E.what();
    }
    EXPECT_FALSE(FServer.Active());
    // Removes the handler the failed StartTLS left attached.
    Stop();
  }
  // The restored options must still start a working server, so the failed attempts left nothing
  // behind.
  FOptions.Assign(good);
  StartTLS();
  EXPECT_EQ(CppClient(Port(), ClientConfig()), "OK TLSv1.3 hello QUIT");
}

enum TClientCert { ccNone, ccTrusted, ccForeign };
enum TOutcome { oAccepted, oRefused };

struct TVerifyCase {
  const char* Name;
  bool VerifyCertificate;
  bool FailIfNoCertificate;
  TClientCert Cert;
  TOutcome Outcome;
};

// Each case runs with the client capped at TLS 1.2 and at 1.3. In TLS 1.3 a rejected client
// certificate can reach the client only after its handshake returned, so the refusal may show as
// an ERR from the read. The script prints ERR for either.
TEST_F(TLSServerTest, ClientCertificatesAreCheckedAsConfigured) {
  if (!HavePython()) GTEST_SKIP() << kPython << " is missing";
  const TVerifyCase cases[] = {
      {"required, none sent", true, true, ccNone, oRefused},
      {"required, CA-signed", true, true, ccTrusted, oAccepted},
      {"required, foreign CA", true, true, ccForeign, oRefused},
      {"optional, none sent", true, false, ccNone, oAccepted},
      {"optional, foreign CA", true, false, ccForeign, oRefused},
      {"not asked, foreign CA", false, false, ccForeign, oAccepted},
  };
  const std::string kFailed = "exception:TLS handshake failed: ";
  for (const TVerifyCase& c : cases) {
    for (const char* version : {"1.2", "1.3"}) {
      SCOPED_TRACE(std::string(c.Name) + " TLS " + version);
      FOptions.VerifyCertificate = c.VerifyCertificate;
      FOptions.VerifyCertificate_Options.FailIfNoCertificate = c.FailIfNoCertificate;
      StartTLS();
      std::string arguments = std::string("--max ") + version;
      if (c.Cert == ccTrusted)
        arguments += " --cert " + FCerts->ClientCertFile() + " --key " + FCerts->ClientKeyFile();
      if (c.Cert == ccForeign)
        arguments += " --cert " + FCerts->ForeignClientCertFile() + " --key " +
                     FCerts->ForeignClientKeyFile();
      // Counted before the attempt, so the wait below needs a new failure from this case.
      const size_t failures = CountStartingWith(kFailed);
      const std::string answer = Python(Port(), arguments);
      if (c.Outcome == oAccepted) {
        EXPECT_EQ(answer, std::string("OK TLSv") + version + " hello QUIT");
      } else {
        EXPECT_EQ(answer.rfind("ERR", 0), 0u) << answer;
        // A refusal must also appear on the server side as a logged handshake failure.
        EXPECT_TRUE(WaitForEventStartingWith(kFailed, failures));
      }
      if (c.Cert == ccTrusted) {
        // The subject OnConnect logs for the trusted client certificate.
        EXPECT_TRUE(FLog.WaitFor("peer:/O=kst tests/CN=kst test client"));
      }
      Stop();
    }
  }
}

// Two rounds of attach, serve TLS, then detach. After each detach, no handler is attached,
// OnQuerySSLPort is cleared, and the same port echoes plain text again.
TEST_F(TLSServerTest, SwitchedOnAndOffTwiceLeavesPlainSockets) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto handler = StartTLS();
    EXPECT_EQ(TLSHandlerOf(FServer), handler);
    EXPECT_EQ(CppClient(Port(), ClientConfig()), "OK TLSv1.3 hello QUIT");
    if (HavePython()) {
      EXPECT_EQ(Python(Port()), "OK TLSv1.3 hello QUIT");
    }
    Stop();
    EXPECT_EQ(TLSHandlerOf(FServer), nullptr);
    EXPECT_FALSE(FServer.OnQuerySSLPort);
    FServer.SetActive(true);
    EXPECT_EQ(PlainEcho(Port()), "hello QUIT\n");
    FServer.SetActive(false);
  }
  FServer.SetActive(true);
  EXPECT_EQ(PlainEcho(Port()), "hello QUIT\n");
  // Not while the server runs: the sockets already accepted would not match.
  EXPECT_THROW(AttachTLS(), TkstTCPException);
  EXPECT_EQ(TLSHandlerOf(FServer), nullptr);
  EXPECT_EQ(PlainEcho(Port()), "hello QUIT\n");
}

// One misbehaving client: Act is what it does after connecting, and Exception is the expected
// start of the server's logged exception.
struct TBadClientCase {
  const char* Name;
  std::function<void(TSocket&)> Act;
  const char* Exception;  // start of the server's exception text
};

// A client that never completes the handshake costs its worker only up to
// the handshake time-out, and only its own connection.
TEST_F(TLSServerTest, ClientsThatFailTheHandshakeAreDropped) {
  // A silent client, plain HTTP bytes that are no ClientHello, and a FIN before any byte. The
  // server must close each connection and log a matching exception.
  const TBadClientCase cases[] = {
      {"silent", [](TSocket&) {}, "exception:TLS handshake timed out."},
      {"plain HTTP", [](TSocket& S) { S.Send("GET / HTTP/1.0\r\n\r\n"); },
       "exception:TLS handshake failed: "},
      {"closes at once", [](TSocket& S) { ::shutdown(S.Fd(), SHUT_WR); },
       "exception:Connection Closed Gracefully."},
  };
  auto handler = AttachTLS();
  // Set before activation; the silent case relies on it to end with the time-out exception within
  // kWait.
  handler->SetHandshakeTimeout(300);
  handler->PrepareActivation(FOptions);
  FServer.SetActive(true);
  for (const TBadClientCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const size_t seen = CountStartingWith(c.Exception);
    TSocket client = test::ConnectTo("127.0.0.1", Port());
    ASSERT_TRUE(client.Valid());
    c.Act(client);
    // True on end of stream or reset, so either kind of close by the server passes.
    EXPECT_TRUE(client.WaitPeerClosed());
    EXPECT_TRUE(WaitForEventStartingWith(c.Exception, seen));
  }
  // A good client afterwards shows the failed connections did not harm the server.
  EXPECT_EQ(CppClient(Port(), ClientConfig()), "OK TLSv1.3 hello QUIT");
}

// Writes from another thread while the worker reads and echoes on the same
// TLS connection: every line arrives whole, nothing is lost or garbled.
TEST_F(TLSServerTest, WritesFromOtherThreadsRunBesideTheWorkersReads) {
  // 400 lines echoed on the worker and 400 pushed from another thread. Their interleaving is not
  // fixed, so lines are compared as counts in a map, not in order.
  constexpr int kLines = 400;
  std::mutex lock;
  std::shared_ptr<TkstTCPContext> connected;
  FServer.OnConnect = [&](TkstTCPContext& Context) {
    std::lock_guard guard(lock);
    // shared_from_this keeps the context alive for the pusher after OnConnect returns. The lock is
    // needed because OnConnect runs on a server thread.
    connected = Context.shared_from_this();
  };
  FServer.OnExecute = [](TkstTCPContext& Context) {
    TkstTCPIOHandler& io = Context.Connection().IOHandler();
    io.WriteLn(io.ReadLn());  // whole lines, so pushed lines cannot split one
  };
  StartTLS();
  TTLSClient client(test::ConnectTo("127.0.0.1", Port()), ClientConfig());
  ASSERT_TRUE(client.Handshake()) << client.Error();
  // The handshake can finish on the client before OnConnect has run, so the context is waited for.
  ASSERT_TRUE(test::WaitUntil([&] {
    std::lock_guard guard(lock);
    return connected != nullptr;
  }));
  std::shared_ptr<TkstTCPContext> context;
  {
    std::lock_guard guard(lock);
    context = connected;
  }
  std::map<std::string, int> expected;
  size_t bytes = 0;
  for (int i = 0; i < kLines; ++i) {
    for (const std::string& line : {"echo " + std::to_string(i), "push " + std::to_string(i)}) {
      ++expected[line];
      // Adds 2 for the "\r\n" line end the parsing below expects; "echo 0" counts 8 bytes.
      bytes += line.size() + 2;
    }
  }
  std::thread pusher([&] {
    try {
      for (int i = 0; i < kLines; ++i)
        context->Connection().IOHandler().WriteLn("push " + std::to_string(i));
    } catch (const std::exception& E) {
      ADD_FAILURE() << "push failed: " << E.what();
    }
  });
  // Twenty lines are queued per Flush, so many records share one TCP send.
  for (int i = 0; i < kLines; i += 20) {
    for (int j = i; j < i + 20; ++j) client.Queue("echo " + std::to_string(j) + "\r\n");
    client.Flush();
  }
  // Returns once every expected byte arrived; a shorter result means loss, reported with the
  // client's Error.
  const std::string received = client.Read(bytes);
  pusher.join();
  std::map<std::string, int> lines;
  // Splits on "\r\n"; a trailing partial line is dropped here, but the size check below still
  // catches it.
  for (size_t start = 0; start < received.size();) {
    const size_t end = received.find("\r\n", start);
    if (end == std::string::npos) break;
    ++lines[received.substr(start, end - start)];
    start = end + 2;
  }
  EXPECT_EQ(received.size(), bytes) << client.Error();
  EXPECT_EQ(lines, expected);
}

// The layer on its own, over a loopback pair.
class TLSLayerTest : public TLSTest {
 protected:
  // Only the certificate and key are set on the handler before Init.
  void SetUp() override {
    FHandler.SSLOptions().CertFile = FCerts->ServerCertFile();
    FHandler.SSLOptions().KeyFile = FCerts->ServerKeyFile();
    FHandler.Init();
    auto [accepted, client] = test::TcpPair();
    ASSERT_TRUE(accepted.Valid() && client.Valid());
    // Release hands the descriptor to the socket handle, so the TSocket destructor does not close
    // it a second time.
    FSocket = std::make_unique<TkstTCPSocketHandle>(accepted.Release());
    // Accept wraps the plain socket layer; the TLS layer starts in pass-through until Connect
    // switches it.
    FLayerOwner = FHandler.Accept(std::make_unique<TkstTCPSocketLayer>(*FSocket), *FSocket);
    FLayer = dynamic_cast<TkstTLSLayer*>(FLayerOwner.get());
    ASSERT_NE(FLayer, nullptr);
    FClient = std::make_unique<TTLSClient>(std::move(client), ClientConfig());
  }
  void TearDown() override {
    // Torn down in the reverse order of creation: client, layer, socket handle, then the handler.
    FClient.reset();
    FLayerOwner.reset();
    FSocket.reset();
    FHandler.Shutdown();
  }
  // Both handshakes, the server's on a thread of its own.
  void Connect() {
    std::string failure;
    std::thread server([&] {
      try {
        FLayer->SetPassThrough(false);
      } catch (const std::exception& E) {
        failure = E.what();
      }
    });
    const bool ok = FClient->Handshake();
    server.join();
    // Asserted only after join, so failure is read once the thread has ended.
    ASSERT_TRUE(ok) << FClient->Error();
    ASSERT_EQ(failure, "");
    ASSERT_FALSE(FLayer->PassThrough());
  }
  // The next Recv that is not "nothing ready yet".
  ptrdiff_t RecvSome(uint8_t* Data, size_t Size) {
    // Recv gives -1 for "nothing ready yet", so it is retried every 2 ms. If nothing comes within
    // kWait, -1 is returned.
    ptrdiff_t n = -1;
    test::WaitUntil([&] { return (n = FLayer->Recv(Data, Size)) >= 0; });
    return n;
  }

  TkstTLSServerIOHandler FHandler;
  std::unique_ptr<TkstTCPSocketHandle> FSocket;
  std::unique_ptr<TkstTCPByteLayer> FLayerOwner;
  TkstTLSLayer* FLayer = nullptr;
  std::unique_ptr<TTLSClient> FClient;
};

TEST_F(TLSLayerTest, PassThroughUntilTLSIsSwitchedOn) {
  // Before the switch, bytes pass through the layer unchanged.
  EXPECT_TRUE(FLayer->PassThrough());
  ::send(FClient->Socket().Fd(), "raw", 3, MSG_NOSIGNAL);
  uint8_t data[8];
  ASSERT_EQ(RecvSome(data, sizeof data), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 3), "raw");
}

// Decrypted bytes wait inside OpenSSL where poll cannot see them: the layer
// must report them instead of letting the reader sleep on the socket.
TEST_F(TLSLayerTest, DecryptedBytesHeldInsideArePendingAndReady) {
  Connect();
  FClient->Write("record\n");
  uint8_t first;
  // Asking for one byte leaves the rest of the record decrypted inside OpenSSL.
  ASSERT_EQ(RecvSome(&first, 1), 1);
  EXPECT_EQ(first, 'r');
  EXPECT_TRUE(FLayer->Pending());
  // Must report ready at once although nothing new waits on the socket.
  EXPECT_EQ(FLayer->WaitReadable(0, -1), TkstTCPWaitResult::wrReady);
  uint8_t rest[64];
  ASSERT_EQ(FLayer->Recv(rest, sizeof rest), 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rest), 6), "ecord\n");
  EXPECT_FALSE(FLayer->Pending());
  EXPECT_EQ(FLayer->WaitReadable(0, -1), TkstTCPWaitResult::wrTimeout);
  // -1 means nothing ready, which is different from 0, the end of stream.
  EXPECT_EQ(FLayer->Recv(rest, sizeof rest), -1);
}

TEST_F(TLSLayerTest, SeveralRecordsInOneSegmentAreAllDelivered) {
  Connect();
  // Three records in one TCP segment: 4 + 4 + 6 = 14 bytes, the length the loop waits for.
  for (const char* text : {"one\n", "two\n", "three\n"}) FClient->Queue(text);
  FClient->Flush();
  std::string received;
  for (int step = 0; step < 10 && received.size() < 14; ++step) {
    uint8_t data[64];
    const ptrdiff_t n = RecvSome(data, sizeof data);
    if (n <= 0) break;
    received.append(reinterpret_cast<char*>(data), static_cast<size_t>(n));
  }
  EXPECT_EQ(received, "one\ntwo\nthree\n");
}

TEST_F(TLSLayerTest, SendIsEncryptedAndLargeWritesArriveWhole) {
  Connect();
  // 200000 bytes is more than one TLS record can carry, so Send must split it. The repeating
  // a-to-z pattern shows any reordering.
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // On its own thread because Send can block once the socket buffers fill, until the client reads.
  std::thread writer(
      [&] { FLayer->Send(reinterpret_cast<const uint8_t*>(big.data()), big.size()); });
  const std::string received = FClient->Read(big.size());
  writer.join();
  EXPECT_TRUE(received == big) << received.size() << " bytes, " << FClient->Error();
}

TEST_F(TLSLayerTest, CloseSendsCloseNotify) {
  Connect();
  FLayer->Close();
  // Read returns empty because the first thing it decodes is close_notify.
  EXPECT_EQ(FClient->Read(10), "");
  EXPECT_TRUE(FClient->CloseNotifySeen()) << FClient->Error();
}

TEST_F(TLSLayerTest, PeerCloseReadsAsEndOfStream) {
  Connect();
  FClient->Write("last\n");
  FClient->Shutdown();
  std::string received;
  ptrdiff_t n;
  uint8_t data[64];
  while ((n = RecvSome(data, sizeof data)) > 0) received.append(reinterpret_cast<char*>(data), n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(received, "last\n");
  // After the end of stream, further reads keep returning 0.
  EXPECT_EQ(FLayer->Recv(data, sizeof data), 0);
}

TEST_F(TLSLayerTest, DamagedRecordIsASocketErrorAndStaysOne) {
  Connect();
  // An application-data record whose content cannot be decrypted.
  const char damaged[] =
      "\x17\x03\x03\x00\x20"
      "0123456789abcdef0123456789abcdef";
  ::send(FClient->Socket().Fd(), damaged, sizeof damaged - 1, MSG_NOSIGNAL);
  uint8_t data[64];
  try {
    // The first read of the damaged record must throw a socket error with EPROTO and a "TLS error:
    // " message. Later Recv and Send keep throwing, so a broken session is not used again.
    RecvSome(data, sizeof data);
    ADD_FAILURE() << "no error";
  } catch (const TkstTCPSocketError& E) {
    EXPECT_EQ(E.ErrorCode(), EPROTO);
    EXPECT_EQ(std::string(E.what()).rfind("TLS error: ", 0), 0u) << E.what();
  }
  EXPECT_THROW(FLayer->Recv(data, sizeof data), TkstTLSSocketError);
  EXPECT_THROW(FLayer->Send(data, 1), TkstTLSSocketError);
}

}  // namespace
}  // namespace kst
