#include "protocol/kstWebSocket_Extension_PerMessage_Deflate.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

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
  static const char* Vocabulary[] = {"alpha ", "beta ", "gamma ", "delta ", "socket ",
                                     "frame ", "window ", "deflate ", "\n", "message "};
  TkstBytes Out;
  Out.reserve(Size + 16);
  uint32_t X = Seed * 2654435761u + 1;
  while (Out.size() < Size) {
    X = X * 1103515245u + 12345u;
    const char* W = Vocabulary[(X >> 16) % 10];
    Out.insert(Out.end(), W, W + std::char_traits<char>::length(W));
    if ((X >> 8) % 7 == 0) {
      const std::string N = std::to_string(X % 100000) + " ";
      Out.insert(Out.end(), N.begin(), N.end());
    }
  }
  Out.resize(Size);
  return Out;
}

std::string ExtensionValue(TkstWSExtensions& Set) {
  std::vector<std::string> Lines;
  Set.WriteHeader(Lines);
  return Lines.empty() ? std::string() : Lines[0].substr(26);
}

// A server and a client set negotiated over one offer.
struct TPair {
  TkstWSExtensions Server, Client;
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
  TkstBytes Wire = Plain;
  EXPECT_TRUE(From.WriteStream(Wire));
  To.DecodeHeader(0xC1);
  TkstBytes Got = Wire;
  To.ReadStream(Got, kMaxPayloadLength);
  EXPECT_TRUE(Got == Plain) << "message of " << Plain.size() << " bytes";
  return Wire;
}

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
  const int R = inflate(&S, Z_SYNC_FLUSH);
  EXPECT_TRUE(R == Z_OK || R == Z_STREAM_END) << R;
  Out.resize(Out.size() - S.avail_out);
  inflateEnd(&S);
  return Out;
}

TEST(PerMessageDeflate, RfcExampleBytes) {
  TPair Takeover("permessage-deflate");
  const TkstBytes Hello = Bytes("Hello");
  EXPECT_EQ(ToHex(Send(Takeover.Server, Takeover.Client, Hello)), "F2 48 CD C9 C9 07 00");
  EXPECT_EQ(ToHex(Send(Takeover.Server, Takeover.Client, Hello)), "F2 00 11 00 00");
  TPair NoTakeover("permessage-deflate; server_no_context_takeover");
  EXPECT_EQ(ToHex(Send(NoTakeover.Server, NoTakeover.Client, Hello)), "F2 48 CD C9 C9 07 00");
  EXPECT_EQ(ToHex(Send(NoTakeover.Server, NoTakeover.Client, Hello)), "F2 48 CD C9 C9 07 00");
  // An empty message is one byte; the sync-flush tail never goes out.
  EXPECT_EQ(ToHex(Send(NoTakeover.Server, NoTakeover.Client, {})), "00");
  const TkstBytes Text = Words(3000, 1);
  const TkstBytes Wire = Send(NoTakeover.Server, NoTakeover.Client, Text);
  ASSERT_GE(Wire.size(), 4u);
  EXPECT_NE(ToHex(TkstBytes(Wire.end() - 4, Wire.end())), "00 00 FF FF");
}

TEST(PerMessageDeflate, InflatesEveryPeerStyle) {
  struct {
    const char* Name;
    std::vector<std::string> Messages;  // hex, in order on one connection
  } Cases[] = {
      {"plain", {"F2 48 CD C9 C9 07 00"}},
      {"final block", {"F3 48 CD C9 C9 07 00"}},
      {"stored block", {"00 05 00 FA FF 48 65 6C 6C 6F 00"}},
      {"two blocks", {"F2 48 05 00 00 00 FF FF CA C9 C9 07 00"}},
      {"context taken over", {"F2 48 CD C9 C9 07 00", "F2 00 11 00 00"}},
      {"empty message", {"00"}},
      {"empty payload", {""}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TPair P("permessage-deflate");
    for (const auto& M : C.Messages) {
      TkstBytes Payload = Hex(M);
      P.Server.DecodeHeader(0xC1);
      P.Server.ReadStream(Payload, 1000);
      EXPECT_EQ(Str(Payload), M == "00" || M[0] == 0 ? "" : "Hello");
    }
  }
}

enum TFlushStyle { kSyncStripped, kFullStripped, kFinalBlock };

TkstBytes ZDeflate(z_stream& S, const TkstBytes& In, TFlushStyle Style) {
  TkstBytes Out(deflateBound(&S, static_cast<uLong>(In.size())) + 64);
  S.next_in = const_cast<uint8_t*>(In.data());
  S.avail_in = static_cast<uInt>(In.size());
  S.next_out = Out.data();
  S.avail_out = static_cast<uInt>(Out.size());
  const int Flush = Style == kFinalBlock ? Z_FINISH : Style == kFullStripped ? Z_FULL_FLUSH
                                                                            : Z_SYNC_FLUSH;
  deflate(&S, Z_NO_FLUSH);  // as a peer streaming its message does; flushes come after
  const int R = deflate(&S, Flush);
  EXPECT_TRUE(R == Z_OK || R == Z_STREAM_END) << R;
  Out.resize(Out.size() - S.avail_out);
  if (Style == kFinalBlock) {
    deflateReset(&S);
  } else {
    EXPECT_EQ(ToHex(TkstBytes(Out.end() - 4, Out.end())), "00 00 FF FF");
    Out.resize(Out.size() - 4);
  }
  return Out;
}

TEST(PerMessageDeflate, InflatesForeignStreams) {
  const int Strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  const TFlushStyle Styles[] = {kSyncStripped, kFullStripped, kFinalBlock};
  std::vector<TkstBytes> Messages;
  for (uint32_t i = 0; i < 5; ++i) Messages.push_back(Words(200 + i * 3000, i % 2));
  Messages.push_back({});
  for (int Strategy : Strategies)
    for (int Level : {0, 1, 6, 9})
      for (int Bits : {9, 12, 15})
        for (TFlushStyle Style : Styles) {
          SCOPED_TRACE(testing::Message() << "strategy " << Strategy << " level " << Level
                                          << " window " << Bits << " style " << Style);
          z_stream S{};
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

TEST(PerMessageDeflate, RoundTripsEveryWindowBothWays) {
  for (int Bits = 8; Bits <= 15; ++Bits)
    for (bool Takeover : {true, false}) {
      SCOPED_TRACE(testing::Message() << "window " << Bits << " takeover " << Takeover);
      std::string Offer = "permessage-deflate; client_max_window_bits=" + std::to_string(Bits) +
                          "; serv_max_window_bits=" + std::to_string(Bits);
      if (!Takeover) Offer += "; client_no_context_takeover; server_no_context_takeover";
      TPair P(Offer);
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
      if (Takeover && Bits >= 12) {
        EXPECT_LT(Second * 4, First);
      } else if (!Takeover) {
        EXPECT_EQ(Second, First);
      }
    }
}

TEST(PerMessageDeflate, LargeMessage) {
  TPair P("permessage-deflate");
  const TkstBytes Big = Words(6 << 20, 3);
  const TkstBytes Wire = Send(P.Server, P.Client, Big);
  EXPECT_LT(Wire.size(), Big.size() / 2);
  EXPECT_TRUE(ZInflate(Wire, 15, Big.size() + 1) == Big);
  Send(P.Client, P.Server, Big);
  Send(P.Server, P.Client, Words(1000, 4));
}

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
      EXPECT_THROW(Out.DeflateMessage(Plain.data(), 1, Whole), TkstWSException)
          << "a message inside a streamed one";
    }
  }
  EXPECT_FALSE(Out.DeflateInProgress());
  // The receiver inflates the joined payload, or each frame's piece in turn.
  TkstBytes Got = Joined;
  P.Client.DecodeHeader(0xC1);
  P.Client.ReadStream(Got);
  EXPECT_TRUE(Got == Plain);
  // The history stays in step: the next message refers back into the stream.
  Send(P.Server, P.Client, Plain);
}

TEST(PerMessageDeflate, InflatesFrameByFrame) {
  const TkstBytes Plain = Words(4000, 5);
  TPair Source("permessage-deflate; server_no_context_takeover");
  TkstBytes Wire = Plain;
  Source.Server.WriteStream(Wire);
  for (size_t Cut1 = 0; Cut1 <= Wire.size(); Cut1 += 7)
    for (size_t Cut2 : {Cut1, (Cut1 + Wire.size()) / 2, Wire.size()}) {
      TPair P("permessage-deflate");
      TkstBytes Out;
      P.Client.InflatePiece(Wire.data(), Cut1, false, 1 << 20, Out);
      P.Client.InflatePiece(Wire.data() + Cut1, Cut2 - Cut1, false, 1 << 20, Out);
      P.Client.InflatePiece(Wire.data() + Cut2, Wire.size() - Cut2, true, 1 << 20, Out);
      ASSERT_TRUE(Out == Plain) << Cut1 << " " << Cut2;
    }
}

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
      EXPECT_LE(Out.size(), C.Max + 1);
      EXPECT_FALSE(P.Server.Compressor()->InflateInProgress());
    }
  }
  // The limit covers the whole message when it arrives frame by frame.
  TPair P("permessage-deflate");
  TkstBytes Out;
  const size_t Half = Bomb.size() / 2;
  P.Server.InflatePiece(Bomb.data(), Half, false, 12 << 20, Out);
  EXPECT_THROW(P.Server.InflatePiece(Bomb.data() + Half, Bomb.size() - Half, true, 12 << 20, Out),
               TkstWSMessageTooBigError);
}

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
    P.Server.ReadStream(Next, 1000);
    EXPECT_EQ(Str(Next), "Hello");
  }
}

TEST(PerMessageDeflate, CompressionErrorCarriesTheZlibCode) {
  TPair P("permessage-deflate");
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

TEST(PerMessageDeflate, NothingActiveLeavesPayloads) {
  TkstWSExtensions Set;
  Set.SetMode(appServer);
  TkstBytes Payload = Bytes("as is");
  EXPECT_FALSE(Set.WriteStream(Payload));
  EXPECT_EQ(Str(Payload), "as is");
  TkstBytes Out;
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
  P.Server.Compressor()->ResetCompression();
  P.Client.Compressor()->ResetCompression();
  const TkstBytes Wire = Send(P.Server, P.Client, Repeat);
  EXPECT_TRUE(ZInflate(Wire, 9) == Repeat);
}

// Python's zlib, as an independent RFC 7692 peer, inflates what we send.
class TCheckFile {
 public:
  void AddCase(int Bits, bool Takeover, const std::vector<std::pair<TkstBytes, TkstBytes>>& M) {
    Data.push_back(static_cast<uint8_t>(Bits));
    Data.push_back(Takeover ? 1 : 0);
    Put(static_cast<uint32_t>(M.size()));
    for (const auto& [Plain, Wire] : M) {
      Put(static_cast<uint32_t>(Plain.size()));
      Data.insert(Data.end(), Plain.begin(), Plain.end());
      Put(static_cast<uint32_t>(Wire.size()));
      Data.insert(Data.end(), Wire.begin(), Wire.end());
    }
  }
  TkstBytes Data;

 private:
  void Put(uint32_t V) {
    for (int Shift = 24; Shift >= 0; Shift -= 8) Data.push_back(static_cast<uint8_t>(V >> Shift));
  }
};

std::string FindPython() {
  if (access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  const char* Path = std::getenv("PATH");
  std::string Dirs = Path ? Path : "";
  size_t Start = 0;
  while (Start <= Dirs.size()) {
    size_t End = Dirs.find(':', Start);
    if (End == std::string::npos) End = Dirs.size();
    const std::string Candidate = Dirs.substr(Start, End - Start) + "/python3";
    if (End > Start && access(Candidate.c_str(), X_OK) == 0) return Candidate;
    Start = End + 1;
  }
  return {};
}

TEST(PerMessageDeflate, PythonZlibInflatesOurOutput) {
  const std::string Python = FindPython();
  if (Python.empty()) GTEST_SKIP() << "no python3";
  const std::filesystem::path Script =
      std::filesystem::path(__FILE__).parent_path() / "deflate_check.py";
  ASSERT_TRUE(std::filesystem::exists(Script)) << Script;

  TCheckFile File;
  for (int Bits = 8; Bits <= 15; ++Bits)
    for (bool Takeover : {true, false}) {
      std::string Offer = "permessage-deflate; client_max_window_bits=" + std::to_string(Bits) +
                          "; serv_max_window_bits=" + std::to_string(Bits);
      if (!Takeover) Offer += "; client_no_context_takeover; server_no_context_takeover";
      TPair P(Offer);
      std::vector<std::pair<TkstBytes, TkstBytes>> Down, Up;
      for (uint32_t i = 0; i < 8; ++i) {
        const TkstBytes M = Words(i == 7 && (Bits == 15 || Bits == 8) ? (5 << 20) : i * 1300,
                                  i % 2);
        Down.emplace_back(M, Send(P.Server, P.Client, M));
        Up.emplace_back(M, Send(P.Client, P.Server, M));
      }
      File.AddCase(Bits, Takeover, Down);
      File.AddCase(Bits, Takeover, Up);
    }
  // A streamed message, then a whole one that refers back into it.
  {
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

  const std::string Path = testing::TempDir() + "kst_deflate_check_" +
                           std::to_string(getpid()) + ".bin";
  {
    std::ofstream Out(Path, std::ios::binary);
    Out.write(reinterpret_cast<const char*>(File.Data.data()),
              static_cast<std::streamsize>(File.Data.size()));
    ASSERT_TRUE(Out.good());
  }
  const std::string Command = Python + " '" + Script.string() + "' '" + Path + "'";
  const int Status = std::system(Command.c_str());
  std::filesystem::remove(Path);
  EXPECT_EQ(Status, 0) << Command;
}

}  // namespace
}  // namespace kst
