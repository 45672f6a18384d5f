#include "protocol/kstWebSocket_Extension_Base.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "protocol/kstWebSocket_Const.h"

namespace kst {

namespace {

// Output grows in steps of this size; input is handed to zlib in steps too,
// since its counters are 32-bit.
constexpr size_t kChunk = 65536;
constexpr size_t kMaxInputStep = size_t{1} << 30;
constexpr uint8_t kSyncTail[] = {0x00, 0x00, 0xFF, 0xFF};
// Sync-flush marker plus an empty final block: ends the stream cleanly.
constexpr uint8_t kInflateTail[] = {0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00};
constexpr int kInflateWindowBits = 15;

// Keeps the last kDeflateHistorySize bytes; trims in bulk so appends stay cheap.
void AppendHistory(TkstBytes& History, const uint8_t* P, size_t N) {
  if (N >= kDeflateHistorySize) {
    History.assign(P + (N - kDeflateHistorySize), P + N);
    return;
  }
  History.insert(History.end(), P, P + N);
  if (History.size() > 2 * kDeflateHistorySize)
    History.erase(History.begin(),
                  History.begin() + static_cast<ptrdiff_t>(History.size() - kDeflateHistorySize));
}

// The part of the history a new stream is primed with.
std::pair<const uint8_t*, uInt> HistoryTail(const TkstBytes& History) {
  const size_t N = std::min(History.size(), kDeflateHistorySize);
  return {History.data() + (History.size() - N), static_cast<uInt>(N)};
}

}  // namespace

TkstWSZLibError::TkstWSZLibError(int Code) : TkstWSZLibError(FormatText(kZLibError, Code), Code) {}

class TkstWSExtension_Base::TZStream {
 public:
  explicit TZStream(bool Deflate) : FDeflate(Deflate) {}
  ~TZStream() {
    if (!FInit) return;
    if (FDeflate) deflateEnd(&S);
    else inflateEnd(&S);
  }
  TZStream(const TZStream&) = delete;
  TZStream& operator=(const TZStream&) = delete;

  z_stream S{};
  bool FInit = false;

 private:
  bool FDeflate;
};

TkstWSExtension_Base::TkstWSExtension_Base() = default;
TkstWSExtension_Base::~TkstWSExtension_Base() = default;

void TkstWSExtension_Base::Assign(const TkstWSExtension_Base& Source) {
  FEnabled = Source.FEnabled;
  FMode = Source.FMode;
}

std::string TkstWSExtension_Base::GetHeaderExtension() const {
  return kExtensionsHeader + FHeaderExtension;
}

void TkstWSExtension_Base::DecodeHeader(uint8_t FirstByte) {
  FMessageCompressed = (FirstByte & kRsv1Bit) != 0;
}

void TkstWSExtension_Base::EncodeHeader(uint8_t& FirstByte) const { FirstByte |= kRsv1Bit; }

void TkstWSExtension_Base::CheckWindowBits(int Value) {
  if (Value < 8 || Value > 15) throw TkstWSException(FormatText(kInvalidWindowBits, Value));
}

bool TkstWSExtension_Base::ContainsText(const std::string& Text, const char* Part) {
  const std::string_view Needle(Part);
  auto Lower = [](char C) { return static_cast<char>(std::tolower(static_cast<unsigned char>(C))); };
  return std::search(Text.begin(), Text.end(), Needle.begin(), Needle.end(), [&](char A, char B) {
           return Lower(A) == Lower(B);
         }) != Text.end() || Needle.empty();
}

void TkstWSExtension_Base::ResetCompression() {
  FDeflater.reset();
  FInflater.reset();
  FDefStream.clear();
  FInfStream.clear();
  FInflatedSize = 0;
  FInflateEnded = false;
}

void TkstWSExtension_Base::DeflatePiece(const uint8_t* P, size_t N, bool Last, TkstBytes& Out) {
  try {
    if (!FDeflater) {
      const TDeflateParams Params = DeflateParams();
      int Level = Params.Level;
      int Bits = Params.WindowBits;
      if (Bits < 9) {
        Bits = 9;
        Level = 0;
      }
      auto Z = std::make_unique<TZStream>(true);
      const int R = deflateInit2(&Z->S, Level, Z_DEFLATED, -Bits, Params.MemLevel, Z_DEFAULT_STRATEGY);
      if (R != Z_OK) throw TkstWSCompressionError(R);
      Z->FInit = true;
      FDeflateTakeover = Params.ContextTakeover;
      if (FDeflateTakeover && Level != 0 && !FDefStream.empty()) {
        const auto [Dict, Len] = HistoryTail(FDefStream);
        const int D = deflateSetDictionary(&Z->S, Dict, Len);
        if (D != Z_OK) throw TkstWSCompressionError(D);
      }
      FDeflater = std::move(Z);
    }
    z_stream& S = FDeflater->S;
    const size_t Start = Out.size();
    size_t Offset = 0;
    do {
      const size_t Step = std::min(N - Offset, kMaxInputStep);
      const bool Final = Last && Offset + Step == N;
      S.next_in = P + Offset;
      S.avail_in = static_cast<uInt>(Step);
      Offset += Step;
      // Small messages get a small buffer: deflate adds little to its input.
      size_t Room = std::min(kChunk, Step + Step / 8 + 64);
      do {
        const size_t Old = Out.size();
        Out.resize(Old + Room);
        S.next_out = Out.data() + Old;
        S.avail_out = static_cast<uInt>(Room);
        const int R = deflate(&S, Final ? Z_SYNC_FLUSH : Z_NO_FLUSH);
        Out.resize(Old + Room - S.avail_out);
        Room = kChunk;
        if (R < 0 && R != Z_BUF_ERROR) throw TkstWSCompressionError(R);
      } while (S.avail_out == 0 || S.avail_in > 0);
    } while (Offset < N);
    if (FDeflateTakeover && N > 0) AppendHistory(FDefStream, P, N);
    if (Last) {
      // The peer adds the sync-flush tail back before inflating.
      if (Out.size() - Start >= sizeof kSyncTail &&
          std::equal(std::begin(kSyncTail), std::end(kSyncTail), Out.end() - sizeof kSyncTail))
        Out.resize(Out.size() - sizeof kSyncTail);
      FDeflater.reset();
    }
  } catch (...) {
    FDeflater.reset();
    throw;
  }
}

void TkstWSExtension_Base::DeflateMessage(const uint8_t* P, size_t N, TkstBytes& Out) {
  if (FDeflater) throw TkstWSException(kStreamedMessagePending);
  DeflatePiece(P, N, true, Out);
}

void TkstWSExtension_Base::DeflateFrame(TkstBytes& Payload) {
  TkstBytes Out;
  DeflateMessage(Payload.data(), Payload.size(), Out);
  Payload.swap(Out);
}

void TkstWSExtension_Base::RunInflate(const uint8_t* P, size_t N, bool PeerData, uint64_t MaxSize,
                                      TkstBytes& Out) {
  if (N == 0) return;
  if (FInflateEnded) {
    // Our own tail after a final block is expected; peer bytes are not.
    if (PeerData) throw TkstWSDecompressionError(Z_DATA_ERROR);
    return;
  }
  z_stream& S = FInflater->S;
  const size_t Begin = Out.size();
  size_t Offset = 0;
  while (Offset < N && !FInflateEnded) {
    const size_t Step = std::min(N - Offset, kMaxInputStep);
    S.next_in = P + Offset;
    S.avail_in = static_cast<uInt>(Step);
    // The first step's buffer follows the input size; later ones are full chunks.
    size_t Want = std::min(kChunk, std::max<size_t>(1024, 4 * Step));
    for (;;) {
      // One byte beyond the allowance shows an overflow without growing further.
      const uint64_t Allowance = MaxSize - FInflatedSize;
      const size_t Room = Allowance >= Want ? Want : static_cast<size_t>(Allowance) + 1;
      Want = kChunk;
      const size_t Old = Out.size();
      const uInt InBefore = S.avail_in;
      Out.resize(Old + Room);
      S.next_out = Out.data() + Old;
      S.avail_out = static_cast<uInt>(Room);
      const int R = inflate(&S, Z_NO_FLUSH);
      const size_t Got = Room - S.avail_out;
      Out.resize(Old + Got);
      FInflatedSize += Got;
      if (FInflatedSize > MaxSize) throw TkstWSMessageTooBigError(kMessageTooBig);
      if (R == Z_STREAM_END) {
        FInflateEnded = true;
        if (PeerData && (S.avail_in > 0 || Offset + Step < N))
          throw TkstWSDecompressionError(Z_DATA_ERROR);
        break;
      }
      if (R == Z_NEED_DICT) throw TkstWSDecompressionError(Z_DATA_ERROR);
      if (R < 0 && R != Z_BUF_ERROR) throw TkstWSDecompressionError(R);
      if (R == Z_BUF_ERROR || (Got == 0 && S.avail_in == InBefore)) break;  // no progress
      if (S.avail_in == 0 && S.avail_out != 0) break;
    }
    Offset += Step;
  }
  AppendHistory(FInfStream, Out.data() + Begin, Out.size() - Begin);
}

void TkstWSExtension_Base::InflatePiece(const uint8_t* P, size_t N, bool Last, uint64_t MaxSize,
                                        TkstBytes& Out) {
  try {
    if (!FInflater) {
      auto Z = std::make_unique<TZStream>(false);
      const int R = inflateInit2(&Z->S, -kInflateWindowBits);
      if (R != Z_OK) throw TkstWSDecompressionError(R);
      Z->FInit = true;
      // Priming is harmless when the peer does not take context over: a valid
      // stream never reaches back before its own start.
      if (!FInfStream.empty()) {
        const auto [Dict, Len] = HistoryTail(FInfStream);
        const int D = inflateSetDictionary(&Z->S, Dict, Len);
        if (D != Z_OK) throw TkstWSDecompressionError(D);
      }
      FInflater = std::move(Z);
      FInflatedSize = 0;
      FInflatePeerBytes = 0;
      FInflateEnded = false;
    }
    RunInflate(P, N, true, MaxSize, Out);
    FInflatePeerBytes += N;
    if (Last) {
      // Some peers send an empty message as an empty payload, not as 00.
      if (FInflatePeerBytes > 0) RunInflate(kInflateTail, sizeof kInflateTail, false, MaxSize, Out);
      else FInflateEnded = true;
      if (!FInflateEnded) throw TkstWSDecompressionError(Z_BUF_ERROR);  // cut short
      FInflater.reset();
    }
  } catch (...) {
    FInflater.reset();
    throw;
  }
}

void TkstWSExtension_Base::InflateMessage(const uint8_t* P, size_t N, uint64_t MaxSize,
                                          TkstBytes& Out) {
  if (FInflater) throw TkstWSException(kStreamedMessagePending);
  InflatePiece(P, N, true, MaxSize, Out);
}

void TkstWSExtension_Base::InflateFrame(TkstBytes& Payload, uint64_t MaxSize) {
  TkstBytes Out;
  InflateMessage(Payload.data(), Payload.size(), MaxSize, Out);
  Payload.swap(Out);
}

}  // namespace kst
