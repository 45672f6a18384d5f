#pragma once
// Decoder for the chunked transfer coding of a request body. Resumable: bytes
// go in as they arrive, decoded data goes out to a sink, and Feed stops right
// after the trailer so a following request stays with the caller.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/kstHTTP_Request.h"

namespace kst {

inline constexpr char kHTTPBadChunkSize[] = "Invalid chunk size";
inline constexpr char kHTTPBadChunkEnd[] = "Chunk not followed by a line end";
inline constexpr char kHTTPChunkLineTooLong[] = "Chunk line too long";

class TkstHTTPChunkedDecoder {
 public:
  enum class TState : uint8_t { Size, Data, DataCR, DataLF, Trailer, Done, Failed };
  using TSink = std::function<void(const uint8_t* P, size_t N)>;

  // The limits bound the size lines, the trailer and the decoded total.
  explicit TkstHTTPChunkedDecoder(const TkstHTTPLimits& Limits = {}) : FLimits(Limits) {}

  // Returns the count of bytes used (<= N); data goes to Sink in pieces.
  size_t Feed(const uint8_t* P, size_t N, const TSink& Sink);
  size_t Feed(std::string_view S, const TSink& Sink) {
    return Feed(reinterpret_cast<const uint8_t*>(S.data()), S.size(), Sink);
  }

  TState State() const { return FState; }
  bool Done() const { return FState == TState::Done; }
  bool Failed() const { return FState == TState::Failed; }
  int FailCode() const { return FFailCode; }
  const std::string& FailMessage() const { return FFailMessage; }
  int64_t Total() const { return FTotal; }  // decoded bytes so far

 private:
  void Fail(int Code, const char* Message);
  // Collects one line; true when it is complete (without CR LF) in FLine.
  bool CollectLine(const uint8_t* P, size_t N, size_t& Used);
  void TakeSizeLine();
  void TakeTrailerLine();

  TkstHTTPLimits FLimits;
  TState FState = TState::Size;
  std::string FLine;
  int64_t FRemaining = 0;  // bytes of the current chunk still to come
  int64_t FTotal = 0;
  size_t FTrailerSize = 0;
  int FTrailerLines = 0;
  int FFailCode = 0;
  std::string FFailMessage;
};

}  // namespace kst
