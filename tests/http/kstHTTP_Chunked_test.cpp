/*
 * Tests TkstHTTPChunkedDecoder on bodies fed whole, byte by byte and at each single split point,
 * and checks the status codes of its refusals. Decode calls Feed in a loop until a piece is used
 * up, the decoder finishes or fails, or Feed returns 0. It collects the sink's output and the
 * bytes consumed, so input left after the body can be checked.
 */
#include "http/kstHTTP_Chunked.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kst {
namespace {

struct TResult {
  std::string Data;
  size_t Used = 0;
  TkstHTTPChunkedDecoder::TState State{};
  int Code = 0;
};

// Feeds Input in pieces cut at the given positions.
TResult Decode(const std::string& Input, const std::vector<size_t>& Cuts,
               const TkstHTTPLimits& Limits = {}) {
  TkstHTTPChunkedDecoder d(Limits);
  TResult r;
  const auto sink = [&](const uint8_t* P, size_t N) {
    r.Data.append(reinterpret_cast<const char*>(P), N);
  };
  size_t from = 0;
  std::vector<size_t> ends = Cuts;
  ends.push_back(Input.size());
  for (size_t end : ends) {
    // Feed may use fewer bytes than it is given, so each piece is fed until it is consumed;
    // stopping at Done leaves the bytes after the final chunk unused.
    while (from < end && !d.Done() && !d.Failed()) {
      const size_t n =
          d.Feed(reinterpret_cast<const uint8_t*>(Input.data()) + from, end - from, sink);
      EXPECT_LE(n, end - from);
      // A call that uses nothing would repeat forever, so the loop moves on to the next piece.
      if (n == 0) break;
      from += n;
      r.Used += n;
    }
  }
  r.State = d.State();
  r.Code = d.FailCode();
  // Total must count exactly the bytes that were passed to the sink.
  EXPECT_EQ(d.Total(), static_cast<int64_t>(r.Data.size()));
  return r;
}

struct TCase {
  const char* Name;
  std::string Input;
  const char* Data;
  // Bytes after the terminating blank line, which the decoder must leave unused.
  size_t Rest;
};

TEST(HTTPChunked, DecodesWholeByteByByteAndAtEverySplit) {
  const std::vector<TCase> cases = {
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", 0},
      {"extension and blanks", "3 ;name=v\r\nabc\r\n0\r\n\r\n", "abc", 0},
      {"upper and lower hex", "a\r\n0123456789\r\nA\r\nabcdefghij\r\n0\r\n\r\n",
       "0123456789abcdefghij", 0},
      {"bare LF", "2\nhi\n0\n\n", "hi", 0},
      {"trailers skipped", "1\r\nx\r\n0\r\nT: 1\r\nU: 2\r\n\r\n", "x", 0},
      {"next request stays", "1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\n", "x", 16},
      {"empty body", "0\r\n\r\n", "", 0},
      {"leading zeros", "0004\r\nabcd\r\n0\r\n\r\n", "abcd", 0},
  };
  for (const auto& c : cases) {
    // Cut plans: no cut, a cut between every pair of bytes, and each single cut position.
    std::vector<std::vector<size_t>> plans = {{}};
    std::vector<size_t> every;
    for (size_t i = 1; i < c.Input.size(); ++i) every.push_back(i);
    plans.push_back(every);
    for (size_t i = 1; i < c.Input.size(); ++i) plans.push_back({i});
    for (const auto& cuts : plans) {
      SCOPED_TRACE(std::string(c.Name) + " pieces " + std::to_string(cuts.size() + 1));
      const TResult r = Decode(c.Input, cuts);
      ASSERT_EQ(r.State, TkstHTTPChunkedDecoder::TState::Done);
      EXPECT_EQ(r.Data, c.Data);
      EXPECT_EQ(r.Used, c.Input.size() - c.Rest);
    }
  }
}

TEST(HTTPChunked, RefusesBadSizesLineEndsAndOversizedBodies) {
  TkstHTTPLimits limits;
  // Small limits so each failing case trips one of them: a 10-byte body, 20-byte lines and two
  // trailer lines.
  limits.MaximumContentLength = 10;
  limits.MaximumLineLength = 20;
  limits.MaximumHeaderLineCount = 2;
  struct TFail {
    const char* Name;
    std::string Input;
    int Code;
  };
  // A chunk size of b (11) fails with 413 before any data is read, because 11 > 10; in total, 6 +
  // 5 = 11 also exceeds 10. The line of 40 blanks gets 400 because no line end arrives within 20
  // bytes.
  const std::vector<TFail> cases = {
      {"not hex", "g\r\n", 400},
      {"negative", "-1\r\n", 400},
      {"empty size", "\r\n", 400},
      {"only extension", ";x\r\n", 400},
      {"overflowing size", "1000000000000000\r\n", 400},
      {"size line too long", "1" + std::string(40, ' '), 400},
      {"data not followed by CRLF", "2\r\nabX\r\n", 400},
      {"CR without LF", "2\r\nab\rX", 400},
      {"over the limit in one chunk", "b\r\n", 413},
      {"over the limit in total", "6\r\nabcdef\r\n5\r\n", 413},
      {"too many trailers", "0\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TResult r = Decode(c.Input, {}, limits);
    EXPECT_EQ(r.State, TkstHTTPChunkedDecoder::TState::Failed);
    EXPECT_EQ(r.Code, c.Code);
  }
}

}  // namespace
}  // namespace kst
