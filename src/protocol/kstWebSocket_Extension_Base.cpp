#include "protocol/kstWebSocket_Extension_Base.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "base/kstWebSocket_Helpers.h"
#include "protocol/kstWebSocket_Const.h"

namespace kst {

namespace {

// Output grows in steps of this size; input is handed to zlib in steps too,
// since its counters are 32-bit.
constexpr size_t kChunk = 65536;
constexpr size_t kMaxInputStep = size_t{1} << 30;
// Sync-flush marker: dropped from our output, put back after peer messages.
constexpr uint8_t kSyncTail[] = {0x00, 0x00, 0xFF, 0xFF};
// Header byte of an empty stored block; with the tail put back it is a whole
// one. Stands for an empty message when zlib skips a repeated flush.
constexpr uint8_t kEmptyBlockHead = 0x00;
constexpr int kInflateWindowBits = 15;
constexpr size_t kInflateWindowSize = size_t{1} << kInflateWindowBits;
// inflate()'s data_type when it waits for a block header at a byte boundary
// outside a final block: where every complete message leaves the stream.
constexpr int kAtBlockBoundary = 128;
// Raw deflate has no 256-byte window: these window bits get stored blocks.
constexpr int kStoredWindowBits = 8;
constexpr int kMinDeflateWindowBits = 9;

}  // namespace

TkstWSZLibError::TkstWSZLibError(int Code)
    : TkstWSZLibError(FormatText(kZLibError, {std::to_string(Code)}), Code) {}

// One zlib stream, ready for use once constructed (a failed init raises).
class TkstWSExtension_Base::TZStream {
 public:
  // A raw deflate stream.
  explicit TZStream(const TDeflateParams& Params) : FDeflate(true) {
    const int R = deflateInit2(&S, Params.Level, Z_DEFLATED, -Params.WindowBits, Params.MemLevel,
                               Z_DEFAULT_STRATEGY);
    if (R != Z_OK) throw TkstWSCompressionError(R);
  }
  // A raw inflate stream with the largest window.
  TZStream() : FDeflate(false) {
    const int R = inflateInit2(&S, -kInflateWindowBits);
    if (R != Z_OK) throw TkstWSDecompressionError(R);
  }
  ~TZStream() {
    if (FDeflate)
      deflateEnd(&S);
    else
      inflateEnd(&S);
  }
  TZStream(const TZStream&) = delete;
  TZStream& operator=(const TZStream&) = delete;

  z_stream S{};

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
  if (Value < 8 || Value > 15)
    throw TkstWSException(FormatText(kInvalidWindowBits, {std::to_string(Value)}));
}

bool TkstWSExtension_Base::ContainsText(const std::string& Text, const char* Part) {
  const std::string_view Needle(Part);
  auto Lower = [](char C) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  };
  return std::search(Text.begin(), Text.end(), Needle.begin(), Needle.end(),
                     [&](char A, char B) { return Lower(A) == Lower(B); }) != Text.end() ||
         Needle.empty();
}

void TkstWSExtension_Base::ResetCompression() {
  FDeflater.reset();
  FDeflating = false;
  FInflater.reset();
  FInflating = false;
  FInflateStreamEnded = false;
}

// ------------------------------------------------------------------ Outgoing

void TkstWSExtension_Base::BeginDeflate() {
  TDeflateParams Params = DeflateParams();
  if (Params.WindowBits <= kStoredWindowBits) {
    Params.WindowBits = kMinDeflateWindowBits;
    Params.Level = 0;
  }
  if (FDeflater && !(Params == FDeflaterParams)) FDeflater.reset();
  if (!FDeflater) {
    FDeflater = std::make_unique<TZStream>(Params);
    FDeflaterParams = Params;
  }
  FDeflating = true;
  FDeflatedSize = 0;
}

void TkstWSExtension_Base::EndDeflate(size_t Start, TkstBytes& Out) {
  const size_t Piece = Out.size() - Start;
  if (Piece >= sizeof kSyncTail &&
      std::equal(std::begin(kSyncTail), std::end(kSyncTail), Out.end() - sizeof kSyncTail)) {
    // The peer puts the tail back before inflating.
    Out.resize(Out.size() - sizeof kSyncTail);
  } else if (FDeflatedSize == 0) {
    // zlib skips a flush with nothing new since the last one: an empty message.
    Out.push_back(kEmptyBlockHead);
  } else {
    throw TkstWSCompressionError(Z_STREAM_ERROR);
  }
  if (!FDeflaterParams.ContextTakeover) {
    const int R = deflateReset(&FDeflater->S);
    if (R != Z_OK) throw TkstWSCompressionError(R);
  }
  FDeflating = false;
}

void TkstWSExtension_Base::DeflatePiece(const uint8_t* P, size_t N, bool Last, TkstBytes& Out) {
  try {
    if (!FDeflating) BeginDeflate();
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
        const uInt InBefore = S.avail_in;
        Out.resize(Old + Room);
        S.next_out = Out.data() + Old;
        S.avail_out = static_cast<uInt>(Room);
        const int R = deflate(&S, Final ? Z_SYNC_FLUSH : Z_NO_FLUSH);
        const size_t Got = Room - S.avail_out;
        Out.resize(Old + Got);
        Room = kChunk;
        if (R < 0 && R != Z_BUF_ERROR) throw TkstWSCompressionError(R);
        if (Got == 0 && S.avail_in == InBefore && S.avail_in > 0)
          throw TkstWSCompressionError(Z_BUF_ERROR);  // no progress
      } while (S.avail_out == 0 || S.avail_in > 0);
    } while (Offset < N);
    FDeflatedSize += Out.size() - Start;
    if (Last) EndDeflate(Start, Out);
  } catch (...) {
    // Whatever went into the stream never reaches the peer: start afresh.
    FDeflater.reset();
    FDeflating = false;
    throw;
  }
}

void TkstWSExtension_Base::DeflateMessage(const uint8_t* P, size_t N, TkstBytes& Out) {
  if (FDeflating) throw TkstWSException(kStreamedMessagePending);
  DeflatePiece(P, N, true, Out);
}

void TkstWSExtension_Base::DeflateFrame(TkstBytes& Payload) {
  TkstBytes Out;
  DeflateMessage(Payload.data(), Payload.size(), Out);
  Payload.swap(Out);
}

// ------------------------------------------------------------------ Incoming

void TkstWSExtension_Base::BeginInflate() {
  if (!FInflater) {
    FInflater = std::make_unique<TZStream>();
    FInflateStreamEnded = false;
  }
  FInflating = true;
  FInflatedSize = 0;
  FInflatePeerBytes = 0;
  FFinalBlockSeen = false;
}

void TkstWSExtension_Base::RestartInflate(bool KeepWindow) {
  z_stream& S = FInflater->S;
  if (KeepWindow) {
    // Only after a final block: a peer taking context over may still refer
    // back past it, so the new stream starts with the old one's window.
    TkstBytes Window(kInflateWindowSize);
    uInt Len = static_cast<uInt>(Window.size());
    int R = inflateGetDictionary(&S, Window.data(), &Len);
    if (R == Z_OK) R = inflateReset(&S);
    if (R == Z_OK && Len > 0) R = inflateSetDictionary(&S, Window.data(), Len);
    if (R != Z_OK) throw TkstWSDecompressionError(R);
  } else {
    const int R = inflateReset(&S);
    if (R != Z_OK) throw TkstWSDecompressionError(R);
  }
  FInflateStreamEnded = false;
}

void TkstWSExtension_Base::RunInflate(const uint8_t* P, size_t N, bool PeerData, uint64_t MaxSize,
                                      TkstBytes& Out) {
  if (FInflatedSize > MaxSize) throw TkstWSMessageTooBigError(kMessageTooBig);
  z_stream& S = FInflater->S;
  size_t Offset = 0;
  while (Offset < N) {
    if (FInflateStreamEnded) {
      // Our tail is not needed after a final block; peer data starts a new stream.
      if (!PeerData) return;
      RestartInflate(true);
    }
    const size_t Step = std::min(N - Offset, kMaxInputStep);
    S.next_in = P + Offset;
    S.avail_in = static_cast<uInt>(Step);
    // The first buffer follows the input size; later ones are full chunks.
    size_t Want = std::min(kChunk, std::max<size_t>(1024, 4 * Step));
    int R;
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
      R = inflate(&S, Z_NO_FLUSH);
      const size_t Got = Room - S.avail_out;
      Out.resize(Old + Got);
      FInflatedSize += Got;
      if (FInflatedSize > MaxSize) throw TkstWSMessageTooBigError(kMessageTooBig);
      if (R == Z_STREAM_END) break;
      if (R == Z_NEED_DICT) throw TkstWSDecompressionError(Z_DATA_ERROR);
      if (R < 0 && R != Z_BUF_ERROR) throw TkstWSDecompressionError(R);
      if (S.avail_in == 0 && S.avail_out != 0) break;  // input used up, output complete
      if (Got == 0 && S.avail_in == InBefore) throw TkstWSDecompressionError(Z_BUF_ERROR);
    }
    Offset += Step - S.avail_in;
    if (R == Z_STREAM_END) {
      if (FFinalBlockSeen) throw TkstWSDecompressionError(Z_DATA_ERROR);
      FFinalBlockSeen = true;
      FInflateStreamEnded = true;
    }
  }
}

void TkstWSExtension_Base::EndInflate(uint64_t MaxSize, TkstBytes& Out) {
  // Some peers send an empty message as an empty payload, not as 00: nothing
  // to inflate then. After a final block nothing is either.
  if (FInflatePeerBytes > 0 && !FInflateStreamEnded) {
    RunInflate(kSyncTail, sizeof kSyncTail, false, MaxSize, Out);
    if (!FInflateStreamEnded && FInflater->S.data_type != kAtBlockBoundary)
      throw TkstWSDecompressionError(Z_BUF_ERROR);  // cut short
  }
  if (!PeerContextTakeover()) RestartInflate(false);
  FInflating = false;
}

void TkstWSExtension_Base::InflatePiece(const uint8_t* P, size_t N, bool Last, uint64_t MaxSize,
                                        TkstBytes& Out) {
  try {
    if (!FInflating) BeginInflate();
    if (N > 0) {
      RunInflate(P, N, true, MaxSize, Out);
      FInflatePeerBytes += N;
    }
    if (Last) EndInflate(MaxSize, Out);
  } catch (...) {
    // The stream's state is unknown: the next message starts a fresh one.
    FInflater.reset();
    FInflating = false;
    FInflateStreamEnded = false;
    throw;
  }
}

void TkstWSExtension_Base::InflateMessage(const uint8_t* P, size_t N, uint64_t MaxSize,
                                          TkstBytes& Out) {
  if (FInflating) throw TkstWSException(kStreamedMessagePending);
  InflatePiece(P, N, true, MaxSize, Out);
}

void TkstWSExtension_Base::InflateFrame(TkstBytes& Payload, uint64_t MaxSize) {
  TkstBytes Out;
  InflateMessage(Payload.data(), Payload.size(), MaxSize, Out);
  Payload.swap(Out);
}

}  // namespace kst
