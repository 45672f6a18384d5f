// kstClient: a command-line WebSocket client on the client component.
//
//   kstClient URL [-deflate] [-ca FILE] [-protocol NAMES] [-header LINE]...
//
// Each line of standard input is sent as a text message; each message
// received is printed as one line (a binary one as "binary <length>
// <sha256>"). At the end of input it waits while fewer messages came back
// than were sent (up to 3 s after the last one arrived), so an echo is not
// cut off by the close, then sends a close with 1000. A close from either
// side prints "closed <code>" and ends with status 0; a failed connect
// prints the error and ends with status 1.

#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/kstWebSocket_Client.h"

namespace {

std::mutex gOutput;
std::atomic<long> gReceived{0};
std::atomic<long> gArrivalMs{0};

long NowMs() {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count());
}

void Arrived() {
  gArrivalMs = NowMs();
  ++gReceived;
}

void PrintLine(const std::string& Line) {
  std::lock_guard guard(gOutput);
  std::fwrite(Line.data(), 1, Line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string Sha256Hex(const kst::TkstBytes& Data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(Data.data(), Data.size(), digest, &size, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

int Usage() {
  std::fprintf(stderr,
               "usage: kstClient URL [-deflate] [-ca FILE] [-protocol NAMES] [-header LINE]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url;
  bool deflate = false;
  std::string caFile;
  std::string protocols;
  std::vector<std::string> headers;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "-deflate") {
      deflate = true;
    } else if (arg == "-ca" && hasValue) {
      caFile = argv[++i];
    } else if (arg == "-protocol" && hasValue) {
      protocols = argv[++i];
    } else if (arg == "-header" && hasValue) {
      headers.emplace_back(argv[++i]);
    } else if (url.empty() && !arg.empty() && arg[0] != '-') {
      url = arg;
    } else {
      return Usage();
    }
  }
  if (url.empty()) return Usage();

  kst::TkstWSClient client;
  std::atomic<bool> closed{false};
  try {
    client.SetURL(url);
  } catch (const std::exception& E) {
    PrintLine(std::string("error ") + E.what());
    return 1;
  }
  client.TLSOptions.CAFile = caFile;
  client.Protocols = protocols;
  client.Extensions().PerMessage_Deflate().SetEnabled(deflate);
  if (!headers.empty()) {
    // Extra lines go before the version line, which ends the request.
    client.OnHandshake = [&headers](kst::TkstWSConnectionClient*, std::vector<std::string>& Lines) {
      Lines.insert(Lines.end() - 1, headers.begin(), headers.end());
    };
  }
  client.OnMessage = [](kst::TkstTCPConnection_Base*, const std::string& Text) {
    PrintLine(Text);
    Arrived();
  };
  client.OnBinary = [](kst::TkstTCPConnection_Base*, kst::TkstMemoryStream& Data) {
    const kst::TkstBytes& bytes = Data.Bytes();
    PrintLine("binary " + std::to_string(bytes.size()) + " " + Sha256Hex(bytes));
    Arrived();
  };
  client.OnError = [](kst::TkstTCPConnection_Base*, const std::string& Error) {
    PrintLine("error " + Error);
  };
  client.OnDisconnect = [&closed](kst::TkstTCPConnection_Base*, int CloseCode) {
    if (!closed.exchange(true)) PrintLine("closed " + std::to_string(CloseCode));
  };

  if (!client.Connect()) return 1;

  // Standard input is polled so that a close from the server ends the
  // program while no line is coming.
  long sent = 0;
  std::string pending;
  char buffer[65536];
  bool endOfInput = false;
  while (!closed && !endOfInput) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      endOfInput = true;
      break;
    }
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t eol; (eol = pending.find('\n', start)) != std::string::npos; start = eol + 1) {
      std::string line = pending.substr(start, eol - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!client.WriteData(line)) break;
      ++sent;
    }
    pending.erase(0, start);
  }
  if (!closed) {
    if (!pending.empty() && client.WriteData(pending)) ++sent;
    gArrivalMs = NowMs();
    while (!closed && gReceived < sent && NowMs() - gArrivalMs < 3000)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client.Close(kst::kCloseNormal, 10000);
  }
  client.Disconnect();
  if (!closed.exchange(true)) PrintLine("closed " + std::to_string(kst::kCloseNormal));
  return 0;
}
