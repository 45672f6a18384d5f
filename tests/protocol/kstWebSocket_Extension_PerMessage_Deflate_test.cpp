/*
 * Tests the permessage-deflate and deflate-frame WebSocket extensions: server and client extension
 * sets are negotiated from an offer string, one side compresses and the other inflates, and the
 * tests check exact wire bytes, sizes and error types. Helpers build repeatable compressible text
 * and drive raw zlib directly as an independent peer. Payloads are fed whole, byte by byte, or
 * split into frames through InflatePiece. Each TPair keeps history for one connection, so its
 * messages must be read in the order they were written. Two tests exchange length-prefixed record
 * files with a Python script and are skipped when no python3 is found.
 */
#include "protocol/kstWebSocket_Extension_PerMessage_Deflate.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kstProtocolTestHelpers.h"
#include "protocol/kstWebSocket_Extensions.h"

namespace kst {
namespace {

using test::Bytes;
using test::Hex;
using test::Str;
using test::ToHex;

// Compressible text of a given size: words from a small vocabulary with numbers.
TkstBytes Words(size_t Size, uint32_t Seed) {
  // Ten entries, matching the modulo 10 below. The longest append is "message " (8 bytes) plus a
  // number of up to 5 digits and a space (6 bytes), 14 in all. That overshoot stays inside the
  // Size + 16 reservation.
  static const char* Vocabulary[] = {"alpha ", "beta ",   "gamma ",   "delta ", "socket ",
                                     "frame ", "window ", "deflate ", "\n",     "message "};
  TkstBytes Out;
  Out.reserve(Size + 16);
  // The text depends only on the seed: the same Size and Seed always give the same bytes. Tests
  // rely on this to repeat a message exactly.
  uint32_t X = Seed * 2654435761u + 1;
  while (Out.size() < Size) {
    // A linear congruential step. Its high bits choose the word and its middle bits decide whether
    // a number follows.
    X = X * 1103515245u + 12345u;
    const char* W = Vocabulary[(X >> 16) % 10];
    Out.insert(Out.end(), W, W + std::char_traits<char>::length(W));
    // About one word in seven is followed by a decimal number below 100000, which breaks up the
    // repetition.
    if ((X >> 8) % 7 == 0) {
      const std::string N = std::to_string(X % 100000) + " ";
      Out.insert(Out.end(), N.begin(), N.end());
    }
  }
  // Trims the overshoot from the last word, so the result is exactly Size bytes. Size 0 gives an
  // empty vector.
  Out.resize(Size);
  return Out;
}

// Returns what follows the first 26 characters of the first header line the server set writes,
// which the client then decodes as the server's reply. Returns an empty string when no header line
// is written.
std::string ExtensionValue(TkstWSExtensions& Set) {
  std::vector<std::string> Lines;
  Set.WriteHeader(Lines);
  return Lines.empty() ? std::string() : Lines[0].substr(26);
}

// A server and a client set negotiated over one offer.
struct TPair {
  // Server receives the offer and Client receives the server's reply, so the two sides agree on
  // window sizes and takeover. Each keeps its own compressor and inflater history.
  TkstWSExtensions Server, Client;
  // The mode and the enabled extension must be set before DecodeExtensions, which negotiates
  // against them. DeflateFrame selects deflate-frame instead of permessage-deflate on both sides.
  explicit TPair(const std::string& Offer, bool DeflateFrame = false) {
    Server.SetMode(appServer);
    Client.SetMode(appClient);
    for (TkstWSExtensions* S : {&Server, &Client}) {
      S->PerMessage_Deflate().SetEnabled(!DeflateFrame);
      S->DeflateFrame().SetEnabled(DeflateFrame);
    }
    Server.DecodeExtensions(Offer);
    Client.DecodeExtensions(ExtensionValue(Server));
  }
};

// Compresses on one side and inflates on the other; returns the wire payload.
TkstBytes Send(TkstWSExtensions& From, TkstWSExtensions& To, const TkstBytes& Plain) {
  // WriteStream compresses in place and returns true only when an extension changed the payload.
  TkstBytes Wire = Plain;
  EXPECT_TRUE(From.WriteStream(Wire));
  // Starts a new received message with RSV1 set, which marks it as compressed. Without this call,
  // ReadStream would not inflate the payload.
  To.DecodeHeader(0xC1);
  TkstBytes Got = Wire;
  To.ReadStream(Got, kMaxPayloadLength);
  EXPECT_TRUE(Got == Plain) << "message of " << Plain.size() << " bytes";
  // The compressed bytes are returned so callers can check exact wire bytes or compare sizes.
  return Wire;
}

// Drops the last Count bytes. Shrinking with erase, not resize: GCC 12 at -O2
// warns (-Wstringop-overflow) about resize's growing path, which a size
// minus a count can never take.
void DropLast(TkstBytes& Bytes, size_t Count) {
  // Count must not exceed the size. ZInflate passes avail_out, which is at most the buffer size.
  Bytes.erase(Bytes.end() - static_cast<std::ptrdiff_t>(Count), Bytes.end());
}

// Inflates one message as a separate raw-deflate stream (negative window bits in zlib), using only
// a window of 2^WindowBits bytes and no earlier history. The four sync-flush tail bytes that the
// sender strips are appended back. Output is capped at Limit, so anything longer comes back
// truncated and fails the caller's comparison.
TkstBytes ZInflate(const TkstBytes& In, int WindowBits, size_t Limit = 1 << 20) {
  z_stream S{};
  EXPECT_EQ(inflateInit2(&S, -WindowBits), Z_OK);
  TkstBytes Tail = In;
  Tail.insert(Tail.end(), {0x00, 0x00, 0xFF, 0xFF});
  TkstBytes Out(Limit);
  S.next_in = Tail.data();
  S.avail_in = static_cast<uInt>(Tail.size());
  S.next_out = Out.data();
  S.avail_out = static_cast<uInt>(Out.size());
  // A single call is enough because the whole input is present and the output buffer is sized to
  // the limit.
  const int R = inflate(&S, Z_SYNC_FLUSH);
  EXPECT_TRUE(R == Z_OK || R == Z_STREAM_END) << R;
  DropLast(Out, S.avail_out);
  inflateEnd(&S);
  return Out;
}

// "Hello" compresses to seven bytes. With takeover, the second "Hello" is five bytes because it
// refers back to the first. Without takeover, every "Hello" repeats the same seven bytes.
TEST(PerMessageDeflate, RfcExampleBytes) {
  TPair Takeover("permessage-deflate");
  const TkstBytes Hello = Bytes("Hello");
  EXPECT_EQ(ToHex(Send(Takeover.Server, Takeover.Client, Hello)), "F2 48 CD C9 C9 07 00");
  EXPECT_EQ(ToHex(Send(Takeover.Server, Takeover.Client, Hello)), "F2 00 11 00 00");
  // Empty with context taken over: zlib skips the repeated flush; 00 stands in.
  EXPECT_EQ(ToHex(Send(Takeover.Server, Takeover.Client, {})), "00");
  // After the empty message the history still holds both earlier messages, so "Hello" stays at
  // five bytes or fewer.
  EXPECT_LE(Send(Takeover.Server, Takeover.Client, Hello).size(), 5u) << "refers back";
  TPair NoTakeover("permessage-deflate; server_no_context_takeover");
  EXPECT_EQ(ToHex(Send(NoTakeover.Server, NoTakeover.Client, Hello)), "F2 48 CD C9 C9 07 00");
  EXPECT_EQ(ToHex(Send(NoTakeover.Server, NoTakeover.Client, Hello)), "F2 48 CD C9 C9 07 00");
  // An empty message is one byte; the sync-flush tail never goes out.
  EXPECT_EQ(ToHex(Send(NoTakeover.Server, NoTakeover.Client, {})), "00");
  // A 3000-byte message shows that the trailing 00 00 FF FF is stripped from larger output as
  // well, not only from short examples.
  const TkstBytes Text = Words(3000, 1);
  const TkstBytes Wire = Send(NoTakeover.Server, NoTakeover.Client, Text);
  ASSERT_GE(Wire.size(), 4u);
  EXPECT_NE(ToHex(TkstBytes(Wire.end() - 4, Wire.end())), "00 00 FF FF");
}

// Each case is a sequence of payloads that other senders might produce on one connection. The
// receiver must rebuild the plain text however the message is cut into frames.
TEST(PerMessageDeflate, InflatesEveryPeerStyle) {
  struct TMessage {
    const char* Payload;  // hex
    const char* Plain;
  };
  struct {
    const char* Name;
    std::vector<TMessage> Messages;  // in order on one connection
  } Cases[] = {
      {"plain", {{"F2 48 CD C9 C9 07 00", "Hello"}}},
      {"final block", {{"F3 48 CD C9 C9 07 00", "Hello"}}},
      {"final block, then an empty block's header", {{"F3 48 CD C9 C9 07 00 00", "Hello"}}},
      {"stored block", {{"00 05 00 FA FF 48 65 6C 6C 6F 00", "Hello"}}},
      {"two blocks", {{"F2 48 05 00 00 00 FF FF CA C9 C9 07 00", "Hello"}}},
      {"context taken over", {{"F2 48 CD C9 C9 07 00", "Hello"}, {"F2 00 11 00 00", "Hello"}}},
      {"final block, then a message that refers back",
       {{"F3 48 CD C9 C9 07 00", "Hello"}, {"F2 00 11 00 00", "Hello"}}},
      {"final block, then more of the message referring back",
       {{"F3 48 CD C9 C9 07 00 F2 00 11 00 00", "HelloHello"}, {"F2 00 11 00 00", "Hello"}}},
      {"final blocks in a row",
       {{"F3 48 CD C9 C9 07 00", "Hello"},
        {"F3 00 11 00 00", "Hello"},
        {"F2 00 11 00 00", "Hello"}}},
      {"empty message between",
       {{"F2 48 CD C9 C9 07 00", "Hello"}, {"00", ""}, {"F2 00 11 00 00", "Hello"}}},
      {"empty payload between",
       {{"F2 48 CD C9 C9 07 00", "Hello"}, {"", ""}, {"F2 00 11 00 00", "Hello"}}},
  };
  // Whole, byte by byte, and in two pieces split at every position.
  enum TWay { kWhole, kByteByByte, kSplit };
  // kSplit runs cuts 0 to 16, which is 17 passes; the other ways run once. Each pass starts a new
  // TPair, so history only comes from earlier messages of the same case.
  for (const auto& C : Cases)
    for (TWay Way : {kWhole, kByteByByte, kSplit})
      for (size_t Cut = 0; Cut <= (Way == kSplit ? 16u : 0u); ++Cut) {
        SCOPED_TRACE(testing::Message() << C.Name << ", way " << Way << ", cut " << Cut);
        TPair P("permessage-deflate");
        for (const auto& M : C.Messages) {
          const TkstBytes Payload = Hex(M.Payload);
          TkstBytes Out;
          if (Way == kWhole) {
            // The message limit of 1000 bytes is far above every plain text here, so only decoding
            // is under test.
            P.Server.Compressor()->InflateMessage(Payload.data(), Payload.size(), 1000, Out);
          } else if (Way == kByteByByte) {
            for (size_t i = 0; i < Payload.size(); ++i)
              P.Server.InflatePiece(&Payload[i], 1, false, 1000, Out);
            // An empty last piece ends the message after the single-byte pieces.
            P.Server.InflatePiece(nullptr, 0, true, 1000, Out);
          } else {
            // A cut beyond the payload length is clamped, which leaves the second piece empty.
            // Empty payloads go through this path too.
            const size_t At = std::min(Cut, Payload.size());
            P.Server.InflatePiece(Payload.data(), At, false, 1000, Out);
            P.Server.InflatePiece(Payload.data() + At, Payload.size() - At, true, 1000, Out);
          }
          EXPECT_EQ(Str(Out), M.Plain);
        }
      }
}

// How the foreign compressor ends each message. kSyncStripped and kFullStripped use a sync or full
// flush and strip the 00 00 FF FF tail. kFinalBlock ends the deflate stream instead.
enum TFlushStyle { kSyncStripped, kFullStripped, kFinalBlock };

TkstBytes ZDeflate(z_stream& S, const TkstBytes& In, TFlushStyle Style) {
  // deflateBound covers the data. The 64 extra bytes leave room for the flush markers, so one
  // deflate call with the flush can finish.
  TkstBytes Out(deflateBound(&S, static_cast<uLong>(In.size())) + 64);
  S.next_in = const_cast<uint8_t*>(In.data());
  S.avail_in = static_cast<uInt>(In.size());
  S.next_out = Out.data();
  S.avail_out = static_cast<uInt>(Out.size());
  const int Flush = Style == kFinalBlock     ? Z_FINISH
                    : Style == kFullStripped ? Z_FULL_FLUSH
                                             : Z_SYNC_FLUSH;
  deflate(&S, Z_NO_FLUSH);  // as a peer streaming its message does; flushes come after
  // With Z_FINISH a return of Z_STREAM_END is expected. The flush calls return Z_OK.
  const int R = deflate(&S, Flush);
  EXPECT_TRUE(R == Z_OK || R == Z_STREAM_END) << R;
  DropLast(Out, S.avail_out);
  if (Style == kFinalBlock) {
    // A finished stream cannot continue, so the compressor restarts with empty history. Later
    // messages then never refer back.
    deflateReset(&S);
  } else {
    // Sync and full flushes both end in an empty stored block, 00 00 FF FF, which is stripped as
    // the extension requires.
    EXPECT_EQ(ToHex(TkstBytes(Out.end() - 4, Out.end())), "00 00 FF FF");
    DropLast(Out, 4);
  }
  return Out;
}

// 5 strategies × 4 levels × 3 windows × 3 flush styles gives 180 combinations. Each runs one
// compressor against one receiving pair over the same six messages, so the receiver's history must
// follow the sender's.
TEST(PerMessageDeflate, InflatesForeignStreams) {
  const int Strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  const TFlushStyle Styles[] = {kSyncStripped, kFullStripped, kFinalBlock};
  std::vector<TkstBytes> Messages;
  // The sizes are 200, 3200, 6200, 9200 and 12200 bytes, followed by an empty message.
  for (uint32_t i = 0; i < 5; ++i) Messages.push_back(Words(200 + i * 3000, i % 2));
  Messages.push_back({});
  for (int Strategy : Strategies)
    for (int Level : {0, 1, 6, 9})
      for (int Bits : {9, 12, 15})
        for (TFlushStyle Style : Styles) {
          SCOPED_TRACE(testing::Message() << "strategy " << Strategy << " level " << Level
                                          << " window " << Bits << " style " << Style);
          z_stream S{};
          // Level 0 writes only stored blocks. Together with the Huffman-only and RLE strategies,
          // the receiver sees every block type zlib produces.
          ASSERT_EQ(deflateInit2(&S, Level, Z_DEFLATED, -Bits, 8, Strategy), Z_OK);
          TPair P("permessage-deflate");
          for (const auto& M : Messages) {
            TkstBytes Payload = ZDeflate(S, M, Style);
            P.Server.DecodeHeader(0xC1);
            P.Server.ReadStream(Payload, 1 << 20);
            ASSERT_TRUE(Payload == M);
          }
          deflateEnd(&S);
        }
}

// Every window from 8 to 15 bits, with and without context takeover. Messages travel both ways and
// their sizes are 0, 1700, …, 8500 bytes.
TEST(PerMessageDeflate, RoundTripsEveryWindowBothWays) {
  for (int Bits = 8; Bits <= 15; ++Bits)
    for (bool Takeover : {true, false}) {
      SCOPED_TRACE(testing::Message() << "window " << Bits << " takeover " << Takeover);
      std::string Offer = "permessage-deflate; client_max_window_bits=" + std::to_string(Bits) +
                          "; serv_max_window_bits=" + std::to_string(Bits);
      if (!Takeover) Offer += "; client_no_context_takeover; server_no_context_takeover";
      TPair P(Offer);
      // The client must adopt the window size the server accepted, or the checks below would run
      // at the wrong size.
      ASSERT_EQ(P.Client.PerMessage_Deflate().ClientMaxWindowBits(), Bits);
      for (uint32_t i = 0; i < 6; ++i) {
        const TkstBytes M = Words(i * 1700, i % 3);
        const TkstBytes Down = Send(P.Server, P.Client, M);
        const TkstBytes Up = Send(P.Client, P.Server, M);
        if (!Takeover) {
          // A peer holding only a window of 2^Bits inflates each message alone.
          EXPECT_TRUE(ZInflate(Down, Bits) == M);
          EXPECT_TRUE(ZInflate(Up, Bits) == M);
        }
      }
      // The same message again: smaller only when context is taken over.
      const TkstBytes Repeat = Words(2000, 7);
      const size_t First = Send(P.Server, P.Client, Repeat).size();
      const size_t Second = Send(P.Server, P.Client, Repeat).size();
      // With takeover and windows of 2^12 bytes or more, the repeated 2000-byte message must
      // shrink more than fourfold. For smaller windows no size relation is checked.
      if (Takeover && Bits >= 12) {
        EXPECT_LT(Second * 4, First);
      } else if (!Takeover) {
        // Without takeover every message starts from empty history, so identical input gives
        // output of identical size.
        EXPECT_EQ(Second, First);
      }
    }
}

// A 6 MiB message (6 << 20 = 6291456 bytes) is far longer than any window. It is checked against
// zlib with a limit one byte above the message size, so any extra output would show, and then sent
// the other way.
TEST(PerMessageDeflate, LargeMessage) {
  TPair P("permessage-deflate");
  const TkstBytes Big = Words(6 << 20, 3);
  const TkstBytes Wire = Send(P.Server, P.Client, Big);
  EXPECT_LT(Wire.size(), Big.size() / 2);
  EXPECT_TRUE(ZInflate(Wire, 15, Big.size() + 1) == Big);
  Send(P.Client, P.Server, Big);
  // A small message after the large ones checks that both histories are still in step.
  Send(P.Server, P.Client, Words(1000, 4));
}

// One message is compressed in four pieces, including an empty one. The pieces joined together
// must inflate as a single message.
TEST(PerMessageDeflate, StreamedPiecesAreOneMessage) {
  TPair P("permessage-deflate");
  auto& Out = *P.Server.Compressor();
  const TkstBytes Parts[] = {Bytes("ab"), Words(5000, 2), {}, Bytes("ef")};
  TkstBytes Joined, Plain;
  for (size_t i = 0; i < std::size(Parts); ++i) {
    const bool Last = i + 1 == std::size(Parts);
    TkstBytes Piece;
    EXPECT_TRUE(P.Server.DeflatePiece(Parts[i].data(), Parts[i].size(), Last, Piece));
    Joined.insert(Joined.end(), Piece.begin(), Piece.end());
    Plain.insert(Plain.end(), Parts[i].begin(), Parts[i].end());
    if (!Last) {
      TkstBytes Whole;
      // While a streamed message is still open, a whole-message deflate on the same compressor
      // must throw rather than mix into that stream.
      EXPECT_THROW(Out.DeflateMessage(Plain.data(), 1, Whole), TkstWSException)
          << "a message inside a streamed one";
    }
  }
  // The last piece closes the stream, so whole messages may follow.
  EXPECT_FALSE(Out.DeflateInProgress());
  // The receiver inflates the joined payload, or each frame's piece in turn.
  TkstBytes Got = Joined;
  P.Client.DecodeHeader(0xC1);
  P.Client.ReadStream(Got);
  EXPECT_TRUE(Got == Plain);
  // The history stays in step: the next message refers back into the stream.
  Send(P.Server, P.Client, Plain);
}

// A message made without takeover is cut into three pieces at every seventh byte. The second cut
// is the first cut, the midpoint or the end, so middle and last pieces may be empty.
TEST(PerMessageDeflate, InflatesFrameByFrame) {
  const TkstBytes Plain = Words(4000, 5);
  TPair Source("permessage-deflate; server_no_context_takeover");
  TkstBytes Wire = Plain;
  Source.Server.WriteStream(Wire);
  for (size_t Cut1 = 0; Cut1 <= Wire.size(); Cut1 += 7)
    for (size_t Cut2 : {Cut1, (Cut1 + Wire.size()) / 2, Wire.size()}) {
      // A new pair per split, since the message was made without history.
      TPair P("permessage-deflate");
      TkstBytes Out;
      P.Client.InflatePiece(Wire.data(), Cut1, false, 1 << 20, Out);
      P.Client.InflatePiece(Wire.data() + Cut1, Cut2 - Cut1, false, 1 << 20, Out);
      P.Client.InflatePiece(Wire.data() + Cut2, Wire.size() - Cut2, true, 1 << 20, Out);
      ASSERT_TRUE(Out == Plain) << Cut1 << " " << Cut2;
    }
}

// Zero-filled data that compresses to under 64 KiB but inflates to 16 MiB. The inflater must stop
// at the message limit and not produce it all.
TEST(PerMessageDeflate, InflateIsBounded) {
  // 16 MiB of zeros shrink to a few KiB.
  z_stream S{};
  ASSERT_EQ(deflateInit2(&S, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const TkstBytes Zeros(16 << 20, 0);
  const TkstBytes Bomb = ZDeflate(S, Zeros, kSyncStripped);
  deflateEnd(&S);
  ASSERT_LT(Bomb.size(), 64u << 10);

  struct {
    uint64_t Max;
    bool Fits;
  } Cases[] = {{1 << 20, false}, {Zeros.size() - 1, false}, {Zeros.size(), true}, {0, false}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Max);
    TPair P("permessage-deflate");
    TkstBytes Out;
    if (C.Fits) {
      P.Server.Compressor()->InflateMessage(Bomb.data(), Bomb.size(), C.Max, Out);
      EXPECT_EQ(Out.size(), Zeros.size());
    } else {
      try {
        P.Server.Compressor()->InflateMessage(Bomb.data(), Bomb.size(), C.Max, Out);
        ADD_FAILURE() << "no limit";
      } catch (const TkstWSMessageTooBigError& E) {
        EXPECT_STREQ(E.what(), "Message too big");
      }
      // Output may grow by at most one byte past the limit before the error, and the inflater must
      // be left ready for a new message.
      EXPECT_LE(Out.size(), C.Max + 1);
      EXPECT_FALSE(P.Server.Compressor()->InflateInProgress());
    }
  }
  // The limit covers the whole message when it arrives frame by frame.
  TPair P("permessage-deflate");
  TkstBytes Out;
  const size_t Half = Bomb.size() / 2;
  // The limit counts output across all pieces of a message. The whole is 16 MiB, above 12 MiB, so
  // the second piece throws.
  P.Server.InflatePiece(Bomb.data(), Half, false, 12 << 20, Out);
  EXPECT_THROW(P.Server.InflatePiece(Bomb.data() + Half, Bomb.size() - Half, true, 12 << 20, Out),
               TkstWSMessageTooBigError);
}

// Each bad payload must raise TkstWSDecompressionError with zlib's code in the text: -3 is
// Z_DATA_ERROR and -5 is Z_BUF_ERROR.
TEST(PerMessageDeflate, CorruptInputFails) {
  struct {
    const char* Name;
    const char* Payload;
    const char* Message;
  } Cases[] = {
      {"invalid block type", "FF FF FF", "ZLib Error (-3)"},
      {"cut short", "F2 48 CD C9", "ZLib Error (-5)"},
      {"stored block cut short", "00 10 00 EF FF 48 65", "ZLib Error (-5)"},
      {"bytes after the final block", "F3 48 CD C9 C9 07 00 41", "ZLib Error (-3)"},
      {"two final blocks in one message", "F3 48 CD C9 C9 07 00 03 00", "ZLib Error (-3)"},
      {"distance before the start", "F2 00 11 00 00", "ZLib Error (-3)"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TPair P("permessage-deflate");
    TkstBytes Payload = Hex(C.Payload);
    P.Server.DecodeHeader(0xC1);
    try {
      P.Server.ReadStream(Payload, 1000);
      ADD_FAILURE() << "accepted";
    } catch (const TkstWSDecompressionError& E) {
      EXPECT_STREQ(E.what(), C.Message);
      EXPECT_STREQ(E.ClassName(), "TkstWSDecompressionError");
    }
    // The set is usable again for the next message.
    TkstBytes Next = Hex("F2 48 CD C9 C9 07 00");
    // A failed message must not leave the inflater broken. A plain "Hello" right after it has to
    // decode.
    P.Server.ReadStream(Next, 1000);
    EXPECT_EQ(Str(Next), "Hello");
  }
}

TEST(PerMessageDeflate, CompressionErrorCarriesTheZlibCode) {
  TPair P("permessage-deflate");
  // zlib rejects a memory level of 0 with Z_STREAM_ERROR (-2) when the compressor is set up. The
  // exception carries this code both in its text and in Code().
  P.Server.PerMessage_Deflate().SetMemLevel(0);
  TkstBytes Payload = Bytes("data");
  try {
    P.Server.WriteStream(Payload);
    ADD_FAILURE();
  } catch (const TkstWSCompressionError& E) {
    EXPECT_STREQ(E.what(), "ZLib Error (-2)");
    EXPECT_EQ(E.Code(), Z_STREAM_ERROR);
  }
}

// Without an active extension, payloads pass through unchanged and the calls report false. Even
// with one negotiated, a message whose header lacks RSV1 stays as it is.
TEST(PerMessageDeflate, NothingActiveLeavesPayloads) {
  TkstWSExtensions Set;
  Set.SetMode(appServer);
  TkstBytes Payload = Bytes("as is");
  EXPECT_FALSE(Set.WriteStream(Payload));
  EXPECT_EQ(Str(Payload), "as is");
  TkstBytes Out;
  // DeflatePiece copies the input into Out unchanged when nothing is active.
  EXPECT_FALSE(Set.DeflatePiece(Payload.data(), Payload.size(), true, Out));
  EXPECT_EQ(Str(Out), "as is");
  Set.DecodeHeader(0xC1);
  Set.ReadStream(Payload);
  EXPECT_EQ(Str(Payload), "as is");
  // A message whose first frame had no RSV1 is not inflated.
  TPair P("permessage-deflate");
  P.Server.DecodeHeader(0x81);
  P.Server.ReadStream(Payload);
  EXPECT_EQ(Str(Payload), "as is");
}

// Deflate-frame always keeps context between messages, so a repeated message shrinks. After its
// window is changed to 9 bits and both sides reset, the output must inflate with zlib using a
// 2^9-byte window.
TEST(DeflateFrame, RoundTrips) {
  TPair P("x-webkit-deflate-frame", true);
  ASSERT_EQ(P.Server.GetList(), std::vector<std::string>{"x-webkit-deflate-frame"});
  ASSERT_TRUE(P.Client.DeflateFrame().Active());
  for (uint32_t i = 0; i < 5; ++i) {
    const TkstBytes M = Words(i * 900, 1);
    Send(P.Server, P.Client, M);
    Send(P.Client, P.Server, M);
  }
  const TkstBytes Repeat = Words(3000, 9);
  const size_t First = Send(P.Server, P.Client, Repeat).size();
  EXPECT_LT(Send(P.Server, P.Client, Repeat).size() * 4, First) << "context is always kept";
  P.Server.DeflateFrame().SetWindowBits(9);
  // The new window bits take effect only after a reset, and the client's inflater is reset too so
  // the two histories match.
  P.Server.Compressor()->ResetCompression();
  P.Client.Compressor()->ResetCompression();
  const TkstBytes Wire = Send(P.Server, P.Client, Repeat);
  EXPECT_TRUE(ZInflate(Wire, 9) == Repeat);
}

// Python's zlib (deflate_check.py) as an independent RFC 7692 peer.
class TFile {
 public:
  // Writes V as four bytes, most significant first.
  void Put(uint32_t V) {
    for (int Shift = 24; Shift >= 0; Shift -= 8) Data.push_back(static_cast<uint8_t>(V >> Shift));
  }
  // A record is a four-byte big-endian length followed by that many bytes.
  void PutBytes(const TkstBytes& B) {
    Put(static_cast<uint32_t>(B.size()));
    Data.insert(Data.end(), B.begin(), B.end());
  }
  // Reads one record at Pos and advances Pos past it. With fewer than four bytes left it returns
  // empty and leaves Pos unchanged. A record whose length runs past the end is cut at the end of
  // Data.
  TkstBytes GetBytes(size_t& Pos) const {
    if (Pos + 4 > Data.size()) return {};
    const uint32_t N = (uint32_t{Data[Pos]} << 24) | (uint32_t{Data[Pos + 1]} << 16) |
                       (uint32_t{Data[Pos + 2]} << 8) | Data[Pos + 3];
    Pos += 4;
    const size_t End = std::min(Data.size(), Pos + N);
    TkstBytes B(Data.begin() + static_cast<ptrdiff_t>(Pos),
                Data.begin() + static_cast<ptrdiff_t>(End));
    Pos = End;
    return B;
  }
  TkstBytes Data;
};

// Cases of our output for the script to inflate.
class TCheckFile : public TFile {
 public:
  // One case is a byte for the window bits, a byte for takeover (1 or 0), the message count, then
  // a record for each plain text and its wire payload.
  void AddCase(int Bits, bool Takeover, const std::vector<std::pair<TkstBytes, TkstBytes>>& M) {
    Data.push_back(static_cast<uint8_t>(Bits));
    Data.push_back(Takeover ? 1 : 0);
    Put(static_cast<uint32_t>(M.size()));
    for (const auto& [Plain, Wire] : M) {
      PutBytes(Plain);
      PutBytes(Wire);
    }
  }
};

// /usr/bin/python3 is tried first, then each PATH directory in order. Empty PATH entries are
// skipped, and an empty string means none was found.
std::string FindPython() {
  if (access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  const char* Path = std::getenv("PATH");
  std::string Dirs = Path ? Path : "";
  size_t Start = 0;
  // Looping while Start is at most the size lets the last entry, which has no ':' after it, be
  // checked too.
  while (Start <= Dirs.size()) {
    size_t End = Dirs.find(':', Start);
    if (End == std::string::npos) End = Dirs.size();
    const std::string Candidate = Dirs.substr(Start, End - Start) + "/python3";
    if (End > Start && access(Candidate.c_str(), X_OK) == 0) return Candidate;
    Start = End + 1;
  }
  return {};
}

// Writes In to a temporary file, runs the script on it (Mode "" checks, "--peer"
// also reads the script's output back into Out) and removes the files.
int RunScript(const std::string& Python, const std::string& Mode, const TkstBytes& In,
              TkstBytes* Out = nullptr) {
  // The script sits next to this source file. The temporary names include the process id so
  // parallel test processes do not collide.
  const std::filesystem::path Script =
      std::filesystem::path(__FILE__).parent_path() / "deflate_check.py";
  EXPECT_TRUE(std::filesystem::exists(Script)) << Script;
  const std::string Base = testing::TempDir() + "kst_deflate_check_" + std::to_string(getpid());
  const std::string InPath = Base + ".in", OutPath = Base + ".out";
  {
    std::ofstream F(InPath, std::ios::binary);
    F.write(reinterpret_cast<const char*>(In.data()), static_cast<std::streamsize>(In.size()));
    EXPECT_TRUE(F.good());
  }
  // Paths are wrapped in single quotes so the shell keeps them as single arguments.
  std::string Command = Python + " '" + Script.string() + "' ";
  if (!Mode.empty()) Command += Mode + " ";
  Command += "'" + InPath + "'";
  if (Out) Command += " '" + OutPath + "'";
  // The raw std::system status is returned; the callers expect 0.
  const int Status = std::system(Command.c_str());
  if (Out) {
    std::ifstream F(OutPath, std::ios::binary);
    Out->assign(std::istreambuf_iterator<char>(F), std::istreambuf_iterator<char>());
  }
  std::filesystem::remove(InPath);
  std::filesystem::remove(OutPath);
  return Status;
}

// Builds the same offer as RoundTripsEveryWindowBothWays: both window sizes set to Bits, and both
// no-takeover parameters added when Takeover is false.
std::string Offer(int Bits, bool Takeover) {
  std::string Text = "permessage-deflate; client_max_window_bits=" + std::to_string(Bits) +
                     "; serv_max_window_bits=" + std::to_string(Bits);
  if (!Takeover) Text += "; client_no_context_takeover; server_no_context_takeover";
  return Text;
}

// A small JSON text, as chatty applications send many of.
TkstBytes SmallJson(uint32_t I) {
  // The text depends only on I, so the same index always gives the same bytes.
  return Bytes("{\"id\": " + std::to_string(I) + ", \"op\": \"update\", \"price\": " +
               std::to_string(100 + I % 37) + ", \"qty\": " + std::to_string(I % 11) + "}");
}

// Many messages on one connection: mostly small texts, now and then an empty
// one, a larger one, and one longer than any window.
std::vector<TkstBytes> Conversation(uint32_t Count) {
  // Branch order matters: an index that is both empty and mid-count stays empty. For Count 300 the
  // 40000-byte message falls at 150 (150 % 41 = 27, 150 % 50 = 0). That is longer than the largest
  // window of 32768 bytes.
  std::vector<TkstBytes> Out;
  for (uint32_t i = 0; i < Count; ++i) {
    if (i % 41 == 5)
      Out.push_back({});
    else if (i % 50 == 7)
      Out.push_back(Words(2500, i));
    else if (i == Count / 2)
      Out.push_back(Words(40000, i));
    else
      Out.push_back(SmallJson(i));
  }
  return Out;
}

// Our compressed output for every window and takeover setting, in both directions, is written to
// one file for the script to inflate as a separate peer. The script's exit status decides the
// result.
TEST(PerMessageDeflate, PythonZlibInflatesOurOutput) {
  const std::string Python = FindPython();
  if (Python.empty()) GTEST_SKIP() << "no python3";

  TCheckFile File;
  for (int Bits = 8; Bits <= 15; ++Bits)
    for (bool Takeover : {true, false}) {
      SCOPED_TRACE(testing::Message() << "window " << Bits << " takeover " << Takeover);
      TPair P(Offer(Bits, Takeover));
      std::vector<std::pair<TkstBytes, TkstBytes>> Down, Up;
      for (uint32_t i = 0; i < 8; ++i) {
        const TkstBytes M =
            Words(i == 7 && (Bits == 15 || Bits == 8) ? (5 << 20) : i * 1300, i % 2);
        Down.emplace_back(M, Send(P.Server, P.Client, M));
        Up.emplace_back(M, Send(P.Client, P.Server, M));
      }
      // Then a long conversation on the same streams, both ways.
      for (const TkstBytes& M : Conversation(300)) {
        Down.emplace_back(M, Send(P.Server, P.Client, M));
        Up.emplace_back(M, Send(P.Client, P.Server, M));
      }
      File.AddCase(Bits, Takeover, Down);
      File.AddCase(Bits, Takeover, Up);
    }
  // A streamed message, then a whole one that refers back into it.
  {
    // The streamed case is written as window 15 with takeover. The script must inflate the joined
    // message and then A, which may refer back into it.
    TPair P("permessage-deflate");
    const TkstBytes A = Words(3000, 1), B = Words(3000, 2);
    TkstBytes Wire;
    P.Server.DeflatePiece(A.data(), A.size(), false, Wire);
    P.Server.DeflatePiece(B.data(), B.size(), true, Wire);
    TkstBytes Joined = A;
    Joined.insert(Joined.end(), B.begin(), B.end());
    TkstBytes Got = Wire;
    P.Client.DecodeHeader(0xC1);
    P.Client.ReadStream(Got);
    ASSERT_TRUE(Got == Joined);
    File.AddCase(15, true, {{Joined, Wire}, {A, Send(P.Server, P.Client, A)}});
  }
  // A message that failed to compress is not sent; the peer's stream goes on
  // and inflates what follows.
  {
    TPair P("permessage-deflate");
    const TkstBytes A = Words(3000, 3);
    std::vector<std::pair<TkstBytes, TkstBytes>> M;
    M.emplace_back(A, Send(P.Server, P.Client, A));
    // An invalid memory level makes the next compression throw. Level 9 is restored afterwards.
    P.Server.PerMessage_Deflate().SetMemLevel(0);
    TkstBytes Failed = A;
    EXPECT_THROW(P.Server.WriteStream(Failed), TkstWSCompressionError);
    EXPECT_FALSE(P.Server.Compressor()->DeflateInProgress());
    P.Server.PerMessage_Deflate().SetMemLevel(9);
    M.emplace_back(A, Send(P.Server, P.Client, A));
    M.emplace_back(A, Send(P.Server, P.Client, A));
    // The test expects the message after the failure to be compressed without referring to earlier
    // data, since it is much larger than the message after it. That is valid for the peer, which
    // still holds its own history.
    EXPECT_LT(M[2].second.size() * 4, M[1].second.size()) << "context is taken over again";
    File.AddCase(15, true, M);
  }
  EXPECT_EQ(RunScript(Python, "", File.Data), 0);
}

// The peer's styles the script writes (flags of deflate_check.py).
enum TPeerStyle : uint8_t {
  // The values act as flags: 1 means takeover, 2 means final blocks and 4 means a padding header.
  // The takeover bit is tested with Style & kPeerTakeover.
  kPeerFresh = 0,                // sync flush, a fresh compressor per message
  kPeerTakeover = 1,             // sync flush, one compressor for the connection
  kPeerFinal = 2,                // each message a final block, nothing referred back
  kPeerFinalTakeover = 3,        // each a final block, referring back to earlier ones
  kPeerFinalTakeoverPadded = 7,  // the same, an empty block's header after each
};

// The script compresses the same 250-message conversation in five peer styles for windows 9 to 15,
// 35 cases in all. Each payload must inflate both whole and in frames on pairs that keep history
// across the conversation.
TEST(PerMessageDeflate, InflatesPythonZlibPeer) {
  const std::string Python = FindPython();
  if (Python.empty()) GTEST_SKIP() << "no python3";
  const TPeerStyle Styles[] = {kPeerFresh, kPeerTakeover, kPeerFinal, kPeerFinalTakeover,
                               kPeerFinalTakeoverPadded};
  const std::vector<TkstBytes> Messages = Conversation(250);
  TFile Plain;
  for (int Bits = 9; Bits <= 15; ++Bits)
    for (TPeerStyle Style : Styles) {
      // The input records mirror TCheckFile: window bits, style, count, then each plain message.
      Plain.Data.push_back(static_cast<uint8_t>(Bits));
      Plain.Data.push_back(Style);
      Plain.Put(static_cast<uint32_t>(Messages.size()));
      for (const TkstBytes& M : Messages) Plain.PutBytes(M);
    }
  TFile Wire;
  ASSERT_EQ(RunScript(Python, "--peer", Plain.Data, &Wire.Data), 0);

  size_t Pos = 0;
  // The output is read back in the order it was written. Each payload is one length-prefixed
  // record.
  for (int Bits = 9; Bits <= 15; ++Bits)
    for (TPeerStyle Style : Styles) {
      SCOPED_TRACE(testing::Message() << "window " << Bits << " style " << int{Style});
      // The peer is the client; it declares no takeover only when it takes none.
      TPair Whole(Offer(Bits, (Style & kPeerTakeover) != 0));
      TPair Pieces(Offer(Bits, (Style & kPeerTakeover) != 0));
      for (size_t i = 0; i < Messages.size(); ++i) {
        const TkstBytes Payload = Wire.GetBytes(Pos);
        TkstBytes Got = Payload;
        Whole.Server.DecodeHeader(0xC1);
        Whole.Server.ReadStream(Got, 1 << 20);
        ASSERT_TRUE(Got == Messages[i]) << "message " << i;
        // The same as frames of varying sizes.
        Got.clear();
        // The frame size runs from 1 to 23 bytes, changing with the message index, so frame edges
        // land at many offsets inside the deflate data.
        const size_t Frame = 1 + i % 23;
        for (size_t At = 0; At < Payload.size(); At += Frame)
          Pieces.Server.InflatePiece(Payload.data() + At, std::min(Frame, Payload.size() - At),
                                     false, 1 << 20, Got);
        // An empty last piece ends the message.
        Pieces.Server.InflatePiece(nullptr, 0, true, 1 << 20, Got);
        ASSERT_TRUE(Got == Messages[i]) << "message " << i << " in frames";
      }
    }
  // Every byte the script wrote must have been used as a payload.
  EXPECT_EQ(Pos, Wire.Data.size());
}

// A reference back into the previous message is only valid when the peer
// takes context over; it gave that up only if the negotiation said so.
TEST(PerMessageDeflate, PeerWithoutTakeoverGetsNoHistory) {
  // Each case gives the offer, which side reads, whether the server set client_no_context_takeover
  // itself, and whether a back reference must be accepted.
  enum TSide { kServerReads, kClientReads };
  struct {
    const char* Name;
    TSide Side;
    const char* Offer;
    bool ServerSetsClientNoTakeover;
    bool Refers;
  } Cases[] = {
      {"server, takeover", kServerReads, "permessage-deflate", false, true},
      {"server, client gave it up", kServerReads, "permessage-deflate; client_no_context_takeover",
       false, false},
      {"server, set here but not offered", kServerReads, "permessage-deflate", true, true},
      {"client, takeover", kClientReads, "permessage-deflate", false, true},
      {"client, server gave it up", kClientReads, "permessage-deflate; server_no_context_takeover",
       false, false},
      {"client, only the client gave it up", kClientReads,
       "permessage-deflate; client_no_context_takeover", false, true},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TkstWSExtensions Server, Client;
    Server.SetMode(appServer);
    Client.SetMode(appClient);
    Server.PerMessage_Deflate().SetEnabled(true);
    Client.PerMessage_Deflate().SetEnabled(true);
    // Set on the server before it reads the offer. The case expects the server to keep history
    // anyway, because the client did not offer to give it up.
    Server.PerMessage_Deflate().SetClientNoContextTakeOver(C.ServerSetsClientNoTakeover);
    Server.DecodeExtensions(C.Offer);
    Client.DecodeExtensions(ExtensionValue(Server));
    // The reader first inflates "Hello", then a payload that only decodes by referring back to it.
    TkstWSExtensions& Reader = C.Side == kServerReads ? Server : Client;
    TkstBytes First = Hex("F2 48 CD C9 C9 07 00");
    Reader.DecodeHeader(0xC1);
    Reader.ReadStream(First, 1000);
    EXPECT_EQ(Str(First), "Hello");
    TkstBytes Back = Hex("F2 00 11 00 00");
    if (C.Refers) {
      Reader.ReadStream(Back, 1000);
      EXPECT_EQ(Str(Back), "Hello");
    } else {
      // Where the reader dropped its history, the back reference points before the start and must
      // fail.
      EXPECT_THROW(Reader.ReadStream(Back, 1000), TkstWSDecompressionError);
    }
  }
}

}  // namespace
}  // namespace kst
