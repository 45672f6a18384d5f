/*
 * Decodes a chunked body with a state machine that Feed drives. Size and trailer lines collect in
 * FLine through CollectLine and are read by TakeSizeLine and TakeTrailerLine, while chunk data
 * skips FLine and goes straight to the sink. States run Size, Data, DataCR or DataLF, back to
 * Size, then Trailer and Done after a zero-size chunk. Any fault goes through Fail, which leaves
 * the decoder in Failed.
 */
#include "http/kstHTTP_Chunked.h"

#include <algorithm>
#include <cstring>

namespace kst {

// Feed returns at once in Failed, so the code and message stay as the first fault left them.
void TkstHTTPChunkedDecoder::Fail(int Code, const char* Message) {
  FState = TState::Failed;
  FFailCode = Code;
  FFailMessage = Message;
  FLine.clear();
}

bool TkstHTTPChunkedDecoder::CollectLine(const uint8_t* P, size_t N, size_t& Used) {
  const auto* nl = static_cast<const uint8_t*>(std::memchr(P + Used, '\n', N - Used));
  const size_t take = nl ? static_cast<size_t>(nl - (P + Used)) : N - Used;
  // One byte of slack for the CR of a CR LF pair.
  if (FLine.size() + take > FLimits.MaximumLineLength + 1) {
    Fail(400, kHTTPChunkLineTooLong);
    return false;
  }
  FLine.append(reinterpret_cast<const char*>(P + Used), take);
  Used += take;
  if (FState == TState::Trailer) {
    // The LF counts as well, so line ends also weigh against the header-size bound.
    FTrailerSize += take + (nl ? 1 : 0);
    if (FTrailerSize > FLimits.MaximumHeaderSize) {
      Fail(431, kHTTPHeaderTooLarge);
      return false;
    }
  }
  // Incomplete line: every byte of the buffer was used, and FLine keeps the piece for the next
  // Feed.
  if (!nl) return false;
  ++Used;
  if (!FLine.empty() && FLine.back() == '\r') FLine.pop_back();
  return true;
}

void TkstHTTPChunkedDecoder::TakeSizeLine() {
  // Extensions after ';' are dropped and blanks trimmed, so "1a ; x=y" parses as 26.
  const std::string line = TrimBlanks(std::string_view(FLine).substr(0, FLine.find(';')));
  FLine.clear();
  // 15 hex digits keep the size well inside int64.
  if (line.empty() || line.size() > 15) {
    Fail(400, kHTTPBadChunkSize);
    return;
  }
  int64_t size = 0;
  for (char c : line) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      Fail(400, kHTTPBadChunkSize);
      return;
    }
    size = size * 16 + v;
  }
  // Compared with what is left under the limit, so the sum is never formed and cannot overflow; a
  // limit of zero turns the check off.
  if (FLimits.MaximumContentLength > 0 && size > FLimits.MaximumContentLength - FTotal) {
    Fail(413, kHTTPContentTooLarge);
    return;
  }
  if (size == 0) {
    FState = TState::Trailer;
    return;
  }
  FRemaining = size;
  FState = TState::Data;
}

void TkstHTTPChunkedDecoder::TakeTrailerLine() {
  const bool empty = FLine.empty();
  FLine.clear();
  if (empty) {
    FState = TState::Done;
    return;
  }
  if (++FTrailerLines > FLimits.MaximumHeaderLineCount) Fail(431, kHTTPTooManyHeaderLines);
}

size_t TkstHTTPChunkedDecoder::Feed(const uint8_t* P, size_t N, const TSink& Sink) {
  size_t used = 0;
  while (used < N) {
    switch (FState) {
      case TState::Size:
        if (CollectLine(P, N, used)) TakeSizeLine();
        break;
      case TState::Data: {
        // Passes on as much of the chunk as this buffer holds; the rest waits for the next call.
        const size_t take = static_cast<size_t>(std::min<int64_t>(FRemaining, N - used));
        if (Sink) Sink(P + used, take);
        used += take;
        FRemaining -= static_cast<int64_t>(take);
        FTotal += static_cast<int64_t>(take);
        if (FRemaining == 0) FState = TState::DataCR;
        break;
      }
      case TState::DataCR:
        // A bare LF is accepted as well as CR LF.
        if (P[used] == '\r') {
          ++used;
          FState = TState::DataLF;
        } else if (P[used] == '\n') {
          ++used;
          FState = TState::Size;
        } else {
          Fail(400, kHTTPBadChunkEnd);
        }
        break;
      case TState::DataLF:
        if (P[used] != '\n') {
          Fail(400, kHTTPBadChunkEnd);
          break;
        }
        ++used;
        FState = TState::Size;
        break;
      case TState::Trailer:
        if (CollectLine(P, N, used)) TakeTrailerLine();
        break;
      case TState::Done:
      case TState::Failed:
        return used;
    }
  }
  return used;
}

}  // namespace kst
