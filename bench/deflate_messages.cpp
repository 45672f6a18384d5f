// Cost of permessage-deflate per message: one side compresses (the way the
// write path does), the other inflates (the way the read path does), for
// small JSON texts and for 64 KiB texts, with context takeover and without.
// Prints microseconds per message (compress + inflate) and the wire size.
// Measures; asserts nothing beyond each message coming back unchanged.
//
//   kst_deflate_messages [small count] [large count]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/kstBase_Exceptions.h"
#include "protocol/kstWebSocket_Extensions.h"

namespace {

using kst::TkstBytes;
using Clock = std::chrono::steady_clock;

// Each large message is built past this many bytes and then cut back to exactly this size, so the
// last word may be truncated.
constexpr size_t kLargeSize = 65536;
constexpr uint8_t kCompressedTextHeader = 0xC1;  // FIN, RSV1, text

// The id, price and qty fields change with the index, so consecutive texts share most of their
// bytes. For example, i = 40 gives price 100 + 40 % 37 = 103 and qty 40 % 11 = 7.
std::vector<TkstBytes> SmallMessages(size_t Count) {
  std::vector<TkstBytes> Out;
  for (size_t i = 0; i < Count; ++i) {
    const std::string Text = "{\"id\": " + std::to_string(i) +
                             ", \"op\": \"update\", \"price\": " + std::to_string(100 + i % 37) +
                             ", \"qty\": " + std::to_string(i % 11) + "}";
    Out.emplace_back(Text.begin(), Text.end());
  }
  return Out;
}

// Each text comes from a generator seeded by its index, so the same Count always gives the same
// messages. Each index gives its own sequence of words and numbers.
std::vector<TkstBytes> LargeMessages(size_t Count) {
  static const char* Words[] = {"alpha",  "beta",  "gamma",  "delta",
                                "socket", "frame", "window", "deflate"};
  std::vector<TkstBytes> Out;
  for (size_t i = 0; i < Count; ++i) {
    std::string Text;
    // Mixes the index into the starting state so each message walks the generator from a different
    // point.
    uint32_t X = static_cast<uint32_t>(i) * 2654435761u + 1;
    while (Text.size() < kLargeSize) {
      X = X * 1103515245u + 12345u;
      // Bits 16 and up of the state choose one of the eight words, and the low digits below 1000
      // follow it.
      Text += Words[(X >> 16) % 8];
      Text += std::to_string(X % 1000);
      Text += ' ';
    }
    Text.resize(kLargeSize);
    Out.emplace_back(Text.begin(), Text.end());
  }
  return Out;
}

// The server decodes the offer and writes its answer header, and the client then decodes that
// answer. With Takeover false, both no_context_takeover parameters are offered, so neither side
// carries a dictionary from one message to the next.
void Negotiate(kst::TkstWSExtensions& Server, kst::TkstWSExtensions& Client, bool Takeover) {
  Server.SetMode(kst::appServer);
  Client.SetMode(kst::appClient);
  Server.PerMessage_Deflate().SetEnabled(true);
  Client.PerMessage_Deflate().SetEnabled(true);
  std::string Offer = "permessage-deflate; client_max_window_bits";
  if (!Takeover) Offer += "; client_no_context_takeover; server_no_context_takeover";
  Server.DecodeExtensions(Offer);
  std::vector<std::string> Lines;
  Server.WriteHeader(Lines);
  // Takes the first answer line, skips its name, the colon and the one space after it, and hands
  // the client only the extension value.
  Client.DecodeExtensions(Lines.at(0).substr(Lines[0].find(':') + 2));
}

// One timer covers the whole loop, so the figure is compression on the server side plus inflation
// on the client side. Wire and Plain sum compressed and original sizes, so "40%" means 40 wire
// bytes per 100 plain bytes.
void Run(const char* Name, const std::vector<TkstBytes>& Messages, bool Takeover) {
  kst::TkstWSExtensions Server, Client;
  Negotiate(Server, Client, Takeover);
  size_t Wire = 0, Plain = 0;
  TkstBytes Payload;
  const auto Start = Clock::now();
  for (const TkstBytes& M : Messages) {
    // WriteStream and ReadStream both work in place on Payload, so each message starts from a
    // fresh copy of the original.
    Payload = M;
    Server.WriteStream(Payload);
    Wire += Payload.size();
    // The client reads the header byte of a final compressed text frame before its payload, in the
    // order the read path follows.
    Client.DecodeHeader(kCompressedTextHeader);
    Client.ReadStream(Payload);
    if (Payload != M) {
      std::fprintf(stderr, "message differs after a round trip\n");
      std::exit(1);
    }
    Plain += M.size();
  }
  const double Us = std::chrono::duration<double, std::micro>(Clock::now() - Start).count();
  std::printf("%-7s takeover %-3s %6zu messages: %9.2f us/msg, wire %5.1f%% of plain\n", Name,
              Takeover ? "on" : "off", Messages.size(), Us / static_cast<double>(Messages.size()),
              100.0 * static_cast<double>(Wire) / static_cast<double>(Plain));
}

}  // namespace

int main(int argc, char** argv) {
  const size_t SmallCount = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  const size_t LargeCount = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 500;
  try {
    const auto Small = SmallMessages(SmallCount);
    const auto Large = LargeMessages(LargeCount);
    // Each mode runs the small set and then the large set, with takeover on first.
    for (bool Takeover : {true, false}) {
      Run("small", Small, Takeover);
      Run("64 KiB", Large, Takeover);
    }
  } catch (const kst::TkstException& E) {
    std::fprintf(stderr, "%s: %s\n", E.ClassName(), E.what());
    return 1;
  }
  return 0;
}
