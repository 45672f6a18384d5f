// Fuzzes the HTTP request head parser, the chunked body decoder and the whole
// request loop over an in-memory connection. Each piece's first byte sets its
// length, so the split points between reads are fuzzed too.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/kstHTTP_Chunked.h"
#include "http/kstHTTP_Request.h"
#include "http/kstHTTP_Server.h"

namespace {

using namespace kst;

class TFuzzContext : public TkstHTTPContext {
 public:
  explicit TFuzzContext(const std::vector<std::string>& Pieces) : FPieces(Pieces) {}
  THTTPReadResult ReadSome(std::string& Buffer, int TimeoutMs) override {
    if (FNext < FPieces.size()) {
      Buffer += FPieces[FNext++];
      return THTTPReadResult::rrData;
    }
    return TimeoutMs >= 0 && FNext == FPieces.size() ? (++FNext, THTTPReadResult::rrTimeout)
                                                     : THTTPReadResult::rrClosed;
  }
  void Write(const void* Data, size_t Size) override {
    Output.append(static_cast<const char*>(Data), Size);
  }
  bool Connected() override { return !FDisconnected; }
  void Disconnect() override { FDisconnected = true; }
  std::string PeerIP() override { return "127.0.0.1"; }
  std::string Output;

 private:
  const std::vector<std::string>& FPieces;
  size_t FNext = 0;
  bool FDisconnected = false;
};

TkstHTTPLimits SmallLimits() {
  TkstHTTPLimits limits;
  limits.MaximumHeaderLineCount = 16;
  limits.MaximumLineLength = 256;
  limits.MaximumHeaderSize = 2048;
  limits.MaximumContentLength = 4096;
  return limits;
}

// Feeds Pieces to a head parser; checks the used counts.
size_t FeedHead(TkstHTTPHeadParser& P, const std::vector<std::string>& Pieces) {
  size_t total = 0;
  for (const auto& piece : Pieces) {
    size_t pos = 0;
    while (pos < piece.size() && !P.Done() && !P.Failed()) {
      const size_t n =
          P.Feed(reinterpret_cast<const uint8_t*>(piece.data()) + pos, piece.size() - pos);
      if (n > piece.size() - pos) abort();
      if (n == 0) break;
      pos += n;
    }
    total += pos;
    if (P.Done() || P.Failed()) break;
  }
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::vector<std::string> pieces;
  std::string whole;
  for (size_t i = 0; i < Size;) {
    const size_t n = std::min<size_t>(Data[i] % 64 + 1, Size - i - 1);
    ++i;
    pieces.emplace_back(reinterpret_cast<const char*>(Data + i), n);
    whole.append(reinterpret_cast<const char*>(Data + i), n);
    i += n;
    if (n == 0) break;
  }
  const TkstHTTPLimits limits = SmallLimits();

  // The split points must not change the outcome.
  TkstHTTPHeadParser split(limits);
  const size_t usedSplit = FeedHead(split, pieces);
  TkstHTTPHeadParser once(limits);
  const size_t usedOnce = FeedHead(once, {whole});
  // A failure may trip a different bound first depending on the splits, so
  // only its state is compared.
  if (split.State() != once.State()) abort();
  if (once.Done() && usedSplit != usedOnce) abort();
  if (once.Done()) {
    if (once.Method() != split.Method() || once.Target() != split.Target() ||
        once.Version() != split.Version() || once.Headers().Count() != split.Headers().Count()) {
      abort();
    }
    if (static_cast<int>(once.Headers().Count()) > limits.MaximumHeaderLineCount) abort();
    TkstHTTPRequestInfo request;
    std::string error;
    if (ApplyRequestHead(once, request, error) == 0) {
      std::vector<std::string> params;
      DecodeParams(request.QueryParams, params);
      std::string user, password;
      DecodeBasicCredentials(request.RawHeaders.Values("Authorization"), user, password);
      // The rest as a chunked body, whole and split, must decode alike.
      const std::string rest = whole.substr(usedOnce);
      TkstHTTPChunkedDecoder a(limits), b(limits);
      std::string outA, outB;
      const size_t usedA = a.Feed(rest, [&](const uint8_t* P, size_t N) {
        outA.append(reinterpret_cast<const char*>(P), N);
      });
      size_t usedB = 0;
      for (size_t i = 0; i < rest.size() && !b.Done() && !b.Failed(); i += 3) {
        const std::string part = rest.substr(i, 3);
        usedB += b.Feed(part, [&](const uint8_t* P, size_t N) {
          outB.append(reinterpret_cast<const char*>(P), N);
        });
      }
      if (usedA > rest.size() || a.State() != b.State() || outA != outB) abort();
      if (a.Done() && usedA != usedB) abort();
      if (static_cast<int64_t>(outA.size()) > limits.MaximumContentLength) abort();
    }
  }

  // The whole loop: whatever it writes is a sequence of status lines and bodies.
  TkstHTTPServer server;
  server.SetLimits(limits);
  server.SetKeepAlive(true);
  server.SetLengthPeekTimeOut(0);
  server.OnCommandGet = [](TkstHTTPContext&, TkstHTTPRequestInfo& Req, TkstHTTPResponseInfo& Res) {
    if (Req.Document == "/throw") throw std::runtime_error("x");
    Res.SetContentText(Req.Document);
  };
  TFuzzContext context(pieces);
  try {
    server.DoExecuteHTTP(context);
  } catch (const TkstHTTPException&) {
  }
  if (!context.Output.empty() && context.Output.compare(0, 9, "HTTP/1.1 ") != 0) abort();
  return 0;
}
