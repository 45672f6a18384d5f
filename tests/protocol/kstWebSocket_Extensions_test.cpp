/*
 * Tests how TkstWSExtensions negotiates the two WebSocket compressors, permessage-deflate and
 * deflate-frame. Each test enables compressors through Enable, passes an offer or answer string to
 * DecodeExtensions, and checks several results: the header lines WriteHeader produces, the active
 * list, the RSV1 rule and the stored window and takeover parameters. Window-bit limits are checked
 * both while parsing and through the setters. One test sends a client offer through a server and
 * back into a fresh client. Other tests check that Assign copies options but not negotiated state,
 * that the RSV1 bit is set in the first header byte, and that zlib streams are created lazily.
 */
#include "protocol/kstWebSocket_Extensions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/kstBase_Exceptions.h"

namespace kst {
namespace {

// Chooses which compressors Enable switches on; kBoth enables permessage-deflate and deflate-frame
// together.
enum TEnabled { kNone, kPerMessage, kDeflateFrame, kBoth };

// Mode decides the direction. With the default appServer, DecodeExtensions reads a client's offer
// and WriteHeader writes the answer. With appClient, WriteHeader writes the offer and
// DecodeExtensions reads the server's answer.
void Enable(TkstWSExtensions& Set, TEnabled What, TwsApplicationMode Mode = appServer) {
  Set.SetMode(Mode);
  Set.PerMessage_Deflate().SetEnabled(What == kPerMessage || What == kBoth);
  Set.DeflateFrame().SetEnabled(What == kDeflateFrame || What == kBoth);
}

// Returns the lines WriteHeader appends. An empty vector means no extension was accepted, or that
// an unnegotiated server has nothing to answer.
std::vector<std::string> Reply(TkstWSExtensions& Set) {
  std::vector<std::string> Lines;
  Set.WriteHeader(Lines);
  return Lines;
}

// Each case builds a fresh server, enables the given compressors and decodes one offer string. A
// bare client_max_window_bits is answered as =15. A server_max_window_bits value that is out of
// range, bare or not a number only skips that offer: in the four-offer case the first three are
// skipped and the fourth is accepted. A mis-cased parameter name is dropped from the answer, but
// the offer is still accepted.
TEST(ExtensionNegotiation, ServerReplies) {
  struct {
    const char* Name;
    TEnabled Enabled;
    const char* Offer;
    std::vector<std::string> Lines;
    std::vector<std::string> Active;
  } Cases[] = {
      {"bare client window",
       kPerMessage,
       "permessage-deflate; client_max_window_bits",
       {"Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=15"},
       {"permessage-deflate"}},
      {"client window 10 and server no takeover",
       kPerMessage,
       "permessage-deflate; client_max_window_bits=10; server_no_context_takeover",
       {"Sec-WebSocket-Extensions: "
        "permessage-deflate;client_max_window_bits=10;server_no_context_takeover"},
       {"permessage-deflate"}},
      // An RFC 7692 client that limits our window needs the limit confirmed.
      {"server_max_window_bits is confirmed",
       kPerMessage,
       "permessage-deflate; server_max_window_bits=10",
       {"Sec-WebSocket-Extensions: permessage-deflate;server_max_window_bits=10"},
       {"permessage-deflate"}},
      {"server_max_window_bits beside the client's",
       kPerMessage,
       "permessage-deflate; client_max_window_bits; server_max_window_bits=\"8\"",
       {"Sec-WebSocket-Extensions: "
        "permessage-deflate;client_max_window_bits=15;server_max_window_bits=8"},
       {"permessage-deflate"}},
      {"bad server_max_window_bits declines that offer only",
       kPerMessage,
       "permessage-deflate; server_max_window_bits=16, permessage-deflate; "
       "server_max_window_bits, permessage-deflate; server_max_window_bits=x, "
       "permessage-deflate; client_no_context_takeover",
       {"Sec-WebSocket-Extensions: permessage-deflate;client_no_context_takeover"},
       {"permessage-deflate"}},
      {"bad server_max_window_bits in the only offer",
       kPerMessage,
       "permessage-deflate; server_max_window_bits=7",
       {},
       {}},
      {"serv_max_window_bits is",
       kPerMessage,
       "permessage-deflate; serv_max_window_bits=10",
       {"Sec-WebSocket-Extensions: permessage-deflate;serv_max_window_bits=10"},
       {"permessage-deflate"}},
      {"bare serv window",
       kPerMessage,
       "permessage-deflate;serv_max_window_bits",
       {"Sec-WebSocket-Extensions: permessage-deflate;serv_max_window_bits=15"},
       {"permessage-deflate"}},
      {"client no takeover",
       kPerMessage,
       "permessage-deflate; client_no_context_takeover",
       {"Sec-WebSocket-Extensions: permessage-deflate;client_no_context_takeover"},
       {"permessage-deflate"}},
      {"parameter names are case-sensitive",
       kPerMessage,
       "permessage-deflate; Client_Max_Window_Bits=10",
       {"Sec-WebSocket-Extensions: permessage-deflate"},
       {"permessage-deflate"}},
      {"extension name is not",
       kPerMessage,
       "PerMessage-Deflate",
       {"Sec-WebSocket-Extensions: permessage-deflate"},
       {"permessage-deflate"}},
      {"deflate-frame",
       kDeflateFrame,
       "x-webkit-deflate-frame",
       {"Sec-WebSocket-Extensions: x-webkit-deflate-frame"},
       {"x-webkit-deflate-frame"}},
      {"deflate-frame with parameters",
       kDeflateFrame,
       "x-webkit-deflate-frame; max_window_bits=10",
       {"Sec-WebSocket-Extensions: x-webkit-deflate-frame"},
       {"x-webkit-deflate-frame"}},
      {"deflate-frame not enabled", kPerMessage, "x-webkit-deflate-frame", {}, {}},
      {"nothing enabled", kNone, "permessage-deflate, x-webkit-deflate-frame", {}, {}},
      {"unknown extension", kBoth, "foo; bar=1", {}, {}},
      {"permessage-deflate preferred",
       kBoth,
       "permessage-deflate, x-webkit-deflate-frame",
       {"Sec-WebSocket-Extensions: permessage-deflate"},
       {"permessage-deflate"}},
      // Both answered would make both claim RSV1; only the one that compresses is.
      {"only one compressor answered",
       kBoth,
       "x-webkit-deflate-frame, permessage-deflate",
       {"Sec-WebSocket-Extensions: permessage-deflate"},
       {"permessage-deflate"}},
      {"first acceptable offer wins",
       kPerMessage,
       "permessage-deflate; client_max_window_bits=9, permessage-deflate",
       {"Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=9"},
       {"permessage-deflate"}},
      {"empty offer", kBoth, "", {}, {}},
  };
  // Each case uses its own TkstWSExtensions, so no negotiated state carries over from the previous
  // case.
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TkstWSExtensions Set;
    Enable(Set, C.Enabled);
    Set.DecodeExtensions(C.Offer);
    EXPECT_EQ(Reply(Set), C.Lines);
    EXPECT_EQ(Set.GetList(), C.Active);
    // ExtensionNegotiated is expected to be true exactly when the active list is not empty.
    EXPECT_EQ(Set.ExtensionNegotiated(), !C.Active.empty());
    // permessage-deflate marks a message's first frame, deflate-frame every
    // data frame.
    const TwsRsv1Frames Rsv1 = C.Active.empty()                      ? rsvNone
                               : C.Active[0] == "permessage-deflate" ? rsvMessageStart
                                                                     : rsvDataFrames;
    // Rsv1Frames must match the rule chosen for the single active compressor, and Compressing must
    // follow the same condition as ExtensionNegotiated.
    EXPECT_EQ(Set.Rsv1Frames(), Rsv1);
    EXPECT_EQ(Set.Compressing(), !C.Active.empty());
  }
}

// Parsed values are kept on the PerMessage_Deflate object, not only echoed in the answer. The
// serv_max_window_bits spelling fills ServerMaxWindowBits, giving 12 here.
TEST(ExtensionNegotiation, OfferedValuesAreStored) {
  TkstWSExtensions Set;
  Enable(Set, kPerMessage);
  Set.DecodeExtensions(
      "permessage-deflate; client_max_window_bits=10; server_no_context_takeover; "
      "serv_max_window_bits=12; client_no_context_takeover");
  const auto& P = Set.PerMessage_Deflate();
  EXPECT_EQ(P.ClientMaxWindowBits(), 10);
  EXPECT_EQ(P.ServerMaxWindowBits(), 12);
  EXPECT_TRUE(P.ServerNoContextTakeOver());
  EXPECT_TRUE(P.ClientNoContextTakeOver());
}

// client_max_window_bits values of 16 or 7, or a serv value of 0, fail the whole handshake with
// TkstWSException. This differs from a bad server_max_window_bits in ServerReplies, which only
// skips that offer. With a repeated parameter the quoted "9" is accepted and the later 99 is the
// value that throws.
TEST(ExtensionNegotiation, BadWindowValuesFailTheHandshake) {
  struct {
    const char* Offer;
    const char* Message;
  } Cases[] = {
      {"permessage-deflate; client_max_window_bits=16", "Invalid Value for WindowBits 16"},
      {"permessage-deflate; client_max_window_bits=7", "Invalid Value for WindowBits 7"},
      {"permessage-deflate; serv_max_window_bits=0", "Invalid Value for WindowBits 0"},
      {"permessage-deflate; client_max_window_bits=\"9\"; client_max_window_bits=99",
       "Invalid Value for WindowBits 99"},
  };
  for (const auto& C : Cases) {
    TkstWSExtensions Set;
    Enable(Set, kPerMessage);
    try {
      Set.DecodeExtensions(C.Offer);
      // This line is reached only if DecodeExtensions returned without throwing.
      ADD_FAILURE() << C.Offer;
    } catch (const TkstWSException& E) {
      EXPECT_STREQ(E.what(), C.Message);
    }
  }
  TkstWSExtensions Set;
  Enable(Set, kPerMessage);
  // A value that is not a number, or is empty, raises TkstConvertError rather than the range
  // error.
  EXPECT_THROW(Set.DecodeExtensions("permessage-deflate; client_max_window_bits=abc"),
               TkstConvertError);
  EXPECT_THROW(Set.DecodeExtensions("permessage-deflate; client_max_window_bits="),
               TkstConvertError);
}

// Every value from 8 to 15 is accepted by all three setters. After the loop each setter holds 15.
TEST(ExtensionNegotiation, WindowSettersCheckTheRange) {
  TkstWSExtensions Set;
  auto& P = Set.PerMessage_Deflate();
  for (int Bits = 8; Bits <= 15; ++Bits) {
    P.SetClientMaxWindowBits(Bits);
    P.SetServerMaxWindowBits(Bits);
    Set.DeflateFrame().SetWindowBits(Bits);
  }
  P.SetClientMaxWindowBits(11);
  try {
    P.SetClientMaxWindowBits(7);
    ADD_FAILURE();
  } catch (const TkstWSException& E) {
    EXPECT_STREQ(E.what(), "Invalid Value for WindowBits 7");
  }
  // A rejected value leaves the previous one in place: 11 survives the failed 7.
  EXPECT_EQ(P.ClientMaxWindowBits(), 11) << "old value stays";
  EXPECT_THROW(P.SetServerMaxWindowBits(16), TkstWSException);
  EXPECT_THROW(Set.DeflateFrame().SetWindowBits(20), TkstWSException);
  // 15 is the value the loop left, unchanged by the rejected 20.
  EXPECT_EQ(Set.DeflateFrame().WindowBits(), 15);
}

// In client mode WriteHeader produces an offer. The default offer lists a bare
// client_max_window_bits with "; " separators. After the setters run, the offer carries all four
// parameters, and enabling deflate-frame adds a second header line.
TEST(ExtensionNegotiation, ClientOffersAndReadsTheAnswer) {
  TkstWSExtensions Client;
  Enable(Client, kPerMessage, appClient);
  EXPECT_EQ(Reply(Client),
            std::vector<std::string>{
                "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits"});
  auto& P = Client.PerMessage_Deflate();
  P.SetClientMaxWindowBits(10);
  P.SetClientNoContextTakeOver(true);
  P.SetServerMaxWindowBits(12);
  P.SetServerNoContextTakeOver(true);
  Client.DeflateFrame().SetEnabled(true);
  EXPECT_EQ(Reply(Client),
            (std::vector<std::string>{
                "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=10;"
                "client_no_context_takeover;serv_max_window_bits=12;server_no_context_takeover",
                "Sec-WebSocket-Extensions: x-webkit-deflate-frame"}));
  // GetName still returns the default offer text after the setters changed the written offer.
  EXPECT_EQ(P.GetName(), "permessage-deflate; client_max_window_bits");

  // Our own server accepts that offer and the client reads the answer back.
  TkstWSExtensions Server;
  Enable(Server, kPerMessage);
  // substr(26) strips "Sec-WebSocket-Extensions: ", which is 26 characters, so only the extension
  // list is decoded.
  Server.DecodeExtensions(Reply(Client)[0].substr(26));
  // The server's answer echoes all four parameters, joined by ";" without spaces.
  const std::string Answer = Reply(Server).at(0).substr(26);
  EXPECT_EQ(Answer,
            "permessage-deflate;client_max_window_bits=10;client_no_context_takeover;"
            "serv_max_window_bits=12;server_no_context_takeover");
  TkstWSExtensions Fresh;
  Enable(Fresh, kPerMessage, appClient);
  // A client in appClient mode reads the server's answer and takes its confirmed settings from it.
  Fresh.DecodeExtensions(Answer);
  EXPECT_TRUE(Fresh.ExtensionNegotiated());
  EXPECT_EQ(Fresh.PerMessage_Deflate().ClientMaxWindowBits(), 10);
  EXPECT_TRUE(Fresh.PerMessage_Deflate().ClientNoContextTakeOver());
}

// Source is fully configured and negotiated. The copy must receive every option but none of the
// negotiation result.
TEST(ExtensionNegotiation, AssignCopiesOptionsNotState) {
  TkstWSExtensions Source;
  Enable(Source, kBoth);
  Source.PerMessage_Deflate().SetClientMaxWindowBits(9);
  Source.PerMessage_Deflate().SetServerMaxWindowBits(10);
  Source.PerMessage_Deflate().SetClientNoContextTakeOver(true);
  Source.PerMessage_Deflate().SetServerNoContextTakeOver(true);
  Source.PerMessage_Deflate().SetMemLevel(5);
  Source.DeflateFrame().SetWindowBits(11);
  Source.DecodeExtensions("permessage-deflate");
  ASSERT_TRUE(Source.ExtensionNegotiated());

  TkstWSExtensions Copy;
  Copy.Assign(Source);
  EXPECT_EQ(Copy.Mode(), appServer);
  EXPECT_EQ(Copy.PerMessage_Deflate().Mode(), appServer);
  EXPECT_EQ(Copy.DeflateFrame().Mode(), appServer);
  EXPECT_TRUE(Copy.PerMessage_Deflate().Enabled());
  EXPECT_TRUE(Copy.DeflateFrame().Enabled());
  EXPECT_EQ(Copy.PerMessage_Deflate().ClientMaxWindowBits(), 9);
  EXPECT_EQ(Copy.PerMessage_Deflate().ServerMaxWindowBits(), 10);
  EXPECT_TRUE(Copy.PerMessage_Deflate().ClientNoContextTakeOver());
  EXPECT_TRUE(Copy.PerMessage_Deflate().ServerNoContextTakeOver());
  EXPECT_EQ(Copy.PerMessage_Deflate().MemLevel(), 5);
  EXPECT_EQ(Copy.DeflateFrame().WindowBits(), 11);
  // The copy has no active extension. As a server with nothing accepted, it therefore writes no
  // answer line.
  EXPECT_FALSE(Copy.ExtensionNegotiated());
  EXPECT_FALSE(Copy.PerMessage_Deflate().Active());
  EXPECT_TRUE(Reply(Copy).empty());
}

// EncodeHeader sets the RSV1 bit only once an extension is active: 0x81 becomes 0xC1, the 0x40 bit
// added. DecodeHeader then sets MessageCompressed from that same bit of each first byte it is
// given.
TEST(ExtensionNegotiation, HeaderBits) {
  TkstWSExtensions Set;
  Enable(Set, kPerMessage);
  uint8_t B = 0x81;
  Set.EncodeHeader(B);
  EXPECT_EQ(B, 0x81) << "nothing active, nothing marked";
  Set.DecodeExtensions("permessage-deflate");
  Set.EncodeHeader(B);
  EXPECT_EQ(B, 0xC1);
  Set.DecodeHeader(0xC1);
  EXPECT_TRUE(Set.MessageCompressed());
  Set.DecodeHeader(0x81);
  EXPECT_FALSE(Set.MessageCompressed());
}

// An idle connection holds no zlib state: each direction's stream is made by
// its first compressed message.
TEST(ExtensionNegotiation, StreamsAreMadeOnFirstUse) {
  TkstWSExtensions Server, Client;
  Enable(Server, kPerMessage);
  Enable(Client, kPerMessage, appClient);
  // The server accepts the bare offer, and the client decodes the server's answer with its header
  // name stripped.
  Server.DecodeExtensions("permessage-deflate");
  Client.DecodeExtensions(Reply(Server).at(0).substr(26));
  // Compressor returns the active extension's base object. These references are checked after
  // every step below.
  const TkstWSExtension_Base& S = *Server.Compressor();
  const TkstWSExtension_Base& C = *Client.Compressor();
  EXPECT_FALSE(S.HasDeflater() || S.HasInflater() || C.HasDeflater() || C.HasInflater());

  // An uncompressed message makes nothing.
  TkstBytes Plain{'h', 'i'};
  // A first byte without RSV1 marks the message as uncompressed, so ReadStream passes the data
  // through and no inflater is created.
  Client.DecodeHeader(0x81);
  Client.ReadStream(Plain);
  EXPECT_FALSE(C.HasInflater());

  TkstBytes Wire{'h', 'i'};
  // WriteStream compresses Wire in place and creates only the server's deflater.
  ASSERT_TRUE(Server.WriteStream(Wire));
  EXPECT_TRUE(S.HasDeflater());
  EXPECT_FALSE(S.HasInflater());
  // With RSV1 set, ReadStream inflates Wire back to the original two bytes and creates only the
  // client's inflater.
  Client.DecodeHeader(0xC1);
  Client.ReadStream(Wire);
  EXPECT_EQ(Wire, (TkstBytes{'h', 'i'}));
  EXPECT_TRUE(C.HasInflater());
  EXPECT_FALSE(C.HasDeflater());

  // ResetCompression drops both streams; the next compressed message in each direction would
  // create a new one.
  Server.Compressor()->ResetCompression();
  Client.Compressor()->ResetCompression();
  EXPECT_FALSE(S.HasDeflater() || C.HasInflater());
}

}  // namespace
}  // namespace kst
