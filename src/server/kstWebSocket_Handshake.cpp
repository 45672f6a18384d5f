/*
 * Parses a client's upgrade request and decides whether and how to accept it.
 * TkstWSHandShakeServer collects header values from the head, plus the Hixie-76 third key taken
 * from bytes that followed the head. ServerHandshake then checks in order: version, RFC 6455 key
 * form, subprotocol, origin. After that it builds the response lines, either the Hixie-76 lines
 * with an MD5 challenge answer or the RFC 6455 lines with the accept key and the extension header.
 * Every refusal is thrown as TkstWSHandshakeRefused carrying a status and extra headers, and
 * HandshakeRefusalText turns it into a response. Hixie76KeyMayBePending and Hixie76KeyIncomplete
 * tell a caller when to wait for more input before the third key is there.
 */
#include "server/kstWebSocket_Handshake.h"

#include <array>
#include <cstdint>

#include "base/kstBase_Exceptions.h"
#include "base/kstBase_Helpers.h"
#include "base/kstDelimitedStringList.h"
#include "base/kstWebSocket_Helpers.h"
#include "http/kstHTTP_Status.h"
#include "protocol/kstWebSocket_Const.h"
#include "protocol/kstWebSocket_Extensions.h"
#include "protocol/kstWebSocket_Frame.h"

namespace kst {

namespace {

// Header names as matched (prefix, any case) and the mask each line must fit.
inline constexpr char kPrefixGET[] = "GET /";
inline constexpr char kPrefixUpgrade[] = "Upgrade: ";
inline constexpr char kPrefixConnection[] = "Connection: ";
inline constexpr char kPrefixHost[] = "Host: ";
inline constexpr char kPrefixKey[] = "Sec-WebSocket-Key: ";
inline constexpr char kPrefixOrigin[] = "Origin: ";
inline constexpr char kPrefixProtocol[] = "Sec-WebSocket-Protocol: ";
inline constexpr char kPrefixVersion[] = "Sec-WebSocket-Version: ";
inline constexpr char kPrefixExtensions[] = "Sec-WebSocket-Extensions: ";
inline constexpr char kPrefixKey1[] = "Sec-WebSocket-Key1: ";
inline constexpr char kPrefixKey2[] = "Sec-WebSocket-Key2: ";
inline constexpr char kMaskUpgrade[] = "*websocket";
inline constexpr char kMaskConnection[] = "*Upgrade*";
inline constexpr char kHTTPVersion10[] = "1.0";
// Sec-WebSocket-Version values served: 13, and the drafts 8 and 7 whose
// framing is the same.
inline constexpr const char* kVersionsServed[] = {"13", "8", "7"};
inline constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// 16 bytes in base64: 22 characters and "==".
inline constexpr size_t kKeyBase64Length = 24;

[[noreturn]] void Fail(const std::string& Message, int Status = kRefusedBadRequest,
                       std::vector<std::string> Headers = {}) {
  throw TkstWSHandshakeRefused(Message, Status, std::move(Headers));
}

// Rest of a line after its header prefix.
std::string ValueAfter(const std::string& Line, const char* Prefix) {
  // The prefix ends in ": ", so the value starts after that single blank, and any further blanks
  // stay in it.
  return Line.substr(std::char_traits<char>::length(Prefix));
}

// A line that fits Prefix + "*" (which the prefix test already proved) stores
// its value; one that does not raises Error.
void TakeValue(const std::string& Line, const char* Prefix, const char* Error, std::string& Value) {
  if (!TextMatchesMask(Line, std::string(Prefix) + "*")) Fail(Error);
  Value = ValueAfter(Line, Prefix);
}

std::string_view TrimBlanksAndTabs(std::string_view S) {
  while (!S.empty() && (S.front() == ' ' || S.front() == '\t')) S.remove_prefix(1);
  while (!S.empty() && (S.back() == ' ' || S.back() == '\t')) S.remove_suffix(1);
  return S;
}

// For example, bytes 0x3A 0x0F give "3A0F". Key3 is kept as this text, and Key3Bytes turns it back
// into bytes.
std::string HexUpper(std::string_view Bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string Hex;
  Hex.reserve(Bytes.size() * 2);
  for (unsigned char C : Bytes) {
    Hex += kDigits[C >> 4];
    Hex += kDigits[C & 0x0F];
  }
  return Hex;
}

// Hixie-76 key number: the digits read as one (wrapping) 32-bit number,
// divided by the count of blanks.
uint32_t HixieKeyValue(const std::string& Key) {
  // For example, "1 2a 3" gives the digits 123 and 2 blanks, so the value is 61. A key without
  // blanks is refused rather than divided by zero.
  uint32_t Number = 0;
  uint32_t Blanks = 0;
  for (char C : Key) {
    if (C >= '0' && C <= '9')
      Number = Number * 10u + static_cast<uint32_t>(C - '0');
    else if (C == ' ')
      ++Blanks;
  }
  if (Blanks == 0) Fail(kErrorDecodingHixieKey);
  return Number / Blanks;
}

void AppendBigEndian(TkstBytes& Out, uint32_t Value) {
  // For example, 617 (0x269) is appended as 00 00 02 69.
  for (int Shift = 24; Shift >= 0; Shift -= 8) Out.push_back(static_cast<uint8_t>(Value >> Shift));
}

}  // namespace

TwsProtocolVersion TkstWSHandShakeServer_Base::GetProtocolVersion() const {
  // Any non-empty Key1 selects Hixie-76, even when a Sec-WebSocket-Key line is present too.
  return FKey1.empty() ? spRFC6455 : spHixie76;
}

TkstWSHandShakeServer::TkstWSHandShakeServer(const std::vector<std::string>& HeadersRequest,
                                             std::string_view Pending) {
  for (const std::string& Line : HeadersRequest) {
    if (Line.empty()) break;  // end of the header block
    ParseLine(Line);
  }
  // The third key is taken only when both Hixie keys have values and enough pending bytes have
  // arrived. FPendingUsed tells the caller how many of those bytes belong to the handshake.
  if (!FKey1.empty() && !FKey2.empty() && Pending.size() >= kHixie76Key3Length) {
    FKey3 = HexUpper(Pending.substr(0, kHixie76Key3Length));
    FPendingUsed = kHixie76Key3Length;
  }
  // Only the presence of a key line is tested here, so an empty value passes; its form is checked
  // later.
  if (!FIsKey && !FIsKey1 && !FIsKey2) Fail(kErrorDecodingKey);
}

void TkstWSHandShakeServer::ParseLine(const std::string& Line) {
  // Each prefix ends in ": ", so a Sec-WebSocket-Key1 or Key2 line never falls into the
  // Sec-WebSocket-Key branch. A repeated header overwrites the earlier value. Protocol and
  // extension values are stored without any mask check.
  if (TextStartsWith(Line, kPrefixGET)) {
    FIsGET = true;
    // Target: from the "/" up to the blank before the first "HTTP".
    const size_t Http = Line.find("HTTP");
    if (Http == std::string::npos) return;
    // Only a request line ending in exactly "HTTP/1.0" is refused; "HTTP/1.1" passes.
    if (Http + 5 <= Line.size() && Line.compare(Http + 5, std::string::npos, kHTTPVersion10) == 0)
      Fail(kErrorDecodingGET);
    constexpr size_t kTargetStart = 4;
    // For "GET /chat HTTP/1.1", Http is 10, and substr(4, 5) gives "/chat".
    FGet = Http > kTargetStart ? Line.substr(kTargetStart, Http - 1 - kTargetStart) : std::string();
  } else if (TextStartsWith(Line, kPrefixUpgrade)) {
    FIsUpgrade = true;
    if (!TextMatchesMask(Line, kMaskUpgrade)) Fail(kErrorDecodingUpgrade);
  } else if (TextStartsWith(Line, kPrefixConnection)) {
    FIsConnection = true;
    if (!TextMatchesMask(Line, kMaskConnection)) Fail(kErrorDecodingConnection);
  } else if (TextStartsWith(Line, kPrefixHost)) {
    FIsHost = true;
    TakeValue(Line, kPrefixHost, kErrorDecodingHost, FHost);
  } else if (TextStartsWith(Line, kPrefixKey)) {
    FIsKey = true;
    TakeValue(Line, kPrefixKey, kErrorDecodingKey, FKey);
  } else if (TextStartsWith(Line, kPrefixOrigin)) {
    FIsOrigin = true;
    TakeValue(Line, kPrefixOrigin, kErrorDecodingOrigin, FOrigin);
  } else if (TextStartsWith(Line, kPrefixProtocol)) {
    FIsProtocols = true;
    FProtocols = ValueAfter(Line, kPrefixProtocol);
  } else if (TextStartsWith(Line, kPrefixVersion)) {
    FIsVersion = true;
    TakeValue(Line, kPrefixVersion, kErrorDecodingVersion, FVersion);
  } else if (TextStartsWith(Line, kPrefixExtensions)) {
    FIsExtensions = true;
    FExtensions = ValueAfter(Line, kPrefixExtensions);
  } else if (TextStartsWith(Line, kPrefixKey1)) {
    FIsKey1 = true;
    TakeValue(Line, kPrefixKey1, kErrorDecodingKey1, FKey1);
  } else if (TextStartsWith(Line, kPrefixKey2)) {
    FIsKey2 = true;
    TakeValue(Line, kPrefixKey2, kErrorDecodingKey2, FKey2);
  }
}

std::string TkstWSHandShakeServer::Key3Bytes() const { return HexToString(FKey3); }

bool Hixie76KeyMayBePending(std::string_view Head, std::string_view Pending) {
  // This tests the raw head before any parsing, so a caller can keep reading until the third key
  // could be complete.
  return Pending.size() < kHixie76Key3Length && TextFind(Head, kPrefixKey1) != std::string::npos;
}

bool Hixie76KeyIncomplete(const std::vector<std::string>& HeadersRequest,
                          std::string_view Pending) {
  if (Pending.size() >= kHixie76Key3Length) return false;
  bool Key = false;
  bool Key1 = false;
  bool Key2 = false;
  for (const std::string& Line : HeadersRequest) {
    if (Line.empty()) break;  // end of the header block
    // As the parser does: a later line of the same name wins.
    if (TextStartsWith(Line, kPrefixKey))
      Key = true;
    else if (TextStartsWith(Line, kPrefixKey1))
      Key1 = Line.size() > std::char_traits<char>::length(kPrefixKey1);
    else if (TextStartsWith(Line, kPrefixKey2))
      Key2 = Line.size() > std::char_traits<char>::length(kPrefixKey2);
  }
  // True only when both Hixie keys carry values, no RFC 6455 key line appears, and fewer pending
  // bytes than a third key have arrived. A request with a Sec-WebSocket-Key line is therefore
  // never waited on.
  return Key1 && Key2 && !Key;
}

std::string SelectProtocol(const std::string& ClientProtocols, const std::string& ServerProtocols) {
  // A client that offers nothing gets no subprotocol and no refusal.
  if (ClientProtocols.empty()) return std::string();
  const TkstDelimitedStringList Server(ServerProtocols);
  const TkstDelimitedStringList Client(ClientProtocols);
  std::string Offered;
  for (const std::string& Item : Client.Items()) {
    const std::string_view Name = TrimBlanksAndTabs(Item);
    Offered.append(Name);
    Offered += "\r\n";
    if (Name.empty()) continue;
    // The client's order decides the result, and the client's trimmed spelling is returned. With
    // an empty server list, any non-empty offer ends in a refusal.
    for (const std::string& Registered : Server.Items())
      if (SameText(Name, TrimBlanksAndTabs(Registered))) return std::string(Name);
  }
  // The message lists every trimmed offered name, empty ones included, each followed by CR LF.
  Fail(FormatText(kErrorProtocolNotSupported, {Offered}));
}

void CheckOrigin(const std::string& Origin, const std::string& OriginsAllowed) {
  // A request without Origin, or a server with no allowed list, skips the check.
  if (Origin.empty() || OriginsAllowed.empty()) return;
  const TkstDelimitedStringList Allowed(OriginsAllowed);
  for (const std::string& Mask : Allowed.Items())
    if (TextMatchesMask(Origin, Mask)) return;
  Fail(FormatText(kErrorOriginNotAllowed, {Origin}), kRefusedForbidden);
}

TkstBytes GetHixie76Response(const std::string& Key1, const std::string& Key2,
                             std::string_view Key3) {
  // The challenge is the two key values as 4 big-endian bytes each, followed by the third key. Its
  // MD5 digest is the 16-byte answer sent after the head.
  TkstBytes Challenge;
  AppendBigEndian(Challenge, HixieKeyValue(Key1));
  AppendBigEndian(Challenge, HixieKeyValue(Key2));
  Challenge.insert(Challenge.end(), Key3.begin(), Key3.end());
  static_assert(kHixie76AnswerLength == 16);
  const auto Md5 = Md5Digest(Challenge.data(), Challenge.size());
  return TkstBytes(Md5.begin(), Md5.end());
}

std::vector<std::string> BuildResponseRFC6455(const std::string& Protocol, const std::string& Key) {
  // The accept line follows the optional protocol line. ServerHandshake appends the extension
  // lines after the Server line.
  std::vector<std::string> Lines{kResponse101, kResponseUpgrade, kResponseConnection};
  if (!Protocol.empty()) Lines.push_back(kResponseProtocol + Protocol);
  Lines.push_back(kResponseAccept + GetAcceptKey(Key));
  Lines.push_back(kServerHeader);
  return Lines;
}

std::vector<std::string> BuildResponseHixie76(const std::string& Origin, const std::string& Host,
                                              const std::string& Get, const std::string& Protocol) {
  // Host and Get are joined with nothing between them; Get starts with the "/" kept from the
  // request line.
  return {kHixie76Response101,
          kHixie76Upgrade,
          kResponseConnection,
          kHixie76Origin + Origin,
          kHixie76Location + Host + Get,
          Protocol.empty() ? std::string(kHixie76AnyProtocol) : kResponseProtocol + Protocol,
          kServerHeader};
}

bool IsValidWebSocketKey(std::string_view Key) {
  Key = TrimBlanksAndTabs(Key);
  // The trimmed key must be 24 characters: 22 from the base64 alphabet followed by "==".
  if (Key.size() != kKeyBase64Length || Key.substr(kKeyBase64Length - 2) != "==") return false;
  return Key.substr(0, kKeyBase64Length - 2).find_first_not_of(kBase64Alphabet) ==
         std::string_view::npos;
}

void CheckVersion(const TkstWSHandShakeServer& Handshake, const TkstWSHandshakeVersions& Versions) {
  // A client told which version we speak can retry with it.
  std::vector<std::string> Headers;
  // These headers go with either version refusal, so the client learns that version 13 is served.
  if (Versions.RFC6455) Headers.emplace_back(kRefusalVersion13);
  if (Handshake.GetProtocolVersion() == spHixie76) {
    if (!Versions.Hixie76)
      Fail(FormatText(kErrorVersionNotSupported, {kHixie76VersionName}), kRefusedUpgradeRequired,
           std::move(Headers));
    return;
  }
  const std::string_view Version = TrimBlanksAndTabs(Handshake.Version());
  // A missing version header counts as served; a present one must equal 13, 8 or 7 after trimming.
  // The message names "13" when the header is absent.
  bool Served = !Handshake.IsVersion();
  for (const char* Known : kVersionsServed) Served = Served || Version == Known;
  if (!Served || !Versions.RFC6455)
    Fail(FormatText(kErrorVersionNotSupported, {Handshake.IsVersion() ? Version : "13"}),
         kRefusedUpgradeRequired, std::move(Headers));
}

std::string HandshakeRefusalText(const TkstWSHandshakeRefused& Refusal) {
  std::vector<std::string> Lines{"HTTP/1.1 " + std::to_string(Refusal.Status()) + " " +
                                 HTTPStatusText(Refusal.Status())};
  Lines.insert(Lines.end(), Refusal.Headers().begin(), Refusal.Headers().end());
  // The refusal ends with these three lines, then a blank line, and has no Hixie answer.
  Lines.insert(Lines.end(), {kServerHeader, kRefusalContentLength, kRefusalConnectionClose});
  return HandshakeResponseText(Lines, {});
}

TkstWSHandshakeResult ServerHandshake(const std::vector<std::string>& HeadersRequest,
                                      std::string_view Pending, const std::string& ServerProtocols,
                                      const std::string& OriginsAllowed,
                                      TkstWSExtensions& Extensions,
                                      const TkstWSHandshakeVersions& Versions) {
  TkstWSHandshakeResult Result;
  Result.Handshake = std::make_unique<TkstWSHandShakeServer>(HeadersRequest, Pending);
  const TkstWSHandShakeServer& H = *Result.Handshake;
  Result.ProtocolVersion = H.GetProtocolVersion();
  // The version is checked before the key, so an unsupported version is answered with the
  // upgrade-required status and its version hint rather than as a bad key.
  CheckVersion(H, Versions);
  if (Result.ProtocolVersion == spRFC6455 && !IsValidWebSocketKey(H.Key())) Fail(kErrorDecodingKey);
  Result.Protocol = SelectProtocol(H.Protocols(), ServerProtocols);
  CheckOrigin(H.Origin(), OriginsAllowed);
  if (Result.ProtocolVersion == spHixie76) {
    Result.Transport = trpHixie76;
    // The keys are checked first, so a malformed one is reported as such.
    Result.HixieAnswer = GetHixie76Response(H.Key1(), H.Key2(), H.Key3Bytes());
    if (H.Key3().empty()) Fail(kErrorHixie76KeyIncomplete);
    Result.HeadersResponse = BuildResponseHixie76(H.Origin(), H.Host(), H.Get(), Result.Protocol);
  } else {
    Result.Transport = trpRFC6455;
    try {
      // The offered extensions are decoded into the caller's Extensions object, which WriteHeader
      // then uses to add its response lines.
      Extensions.DecodeExtensions(H.Extensions());
    } catch (const std::exception& E) {
      // An offer that cannot be accepted is a bad request like any other.
      Fail(E.what());
    }
    Result.HeadersResponse = BuildResponseRFC6455(Result.Protocol, H.Key());
    Extensions.WriteHeader(Result.HeadersResponse);
  }
  return Result;
}

std::string HandshakeResponseText(const std::vector<std::string>& HeadersResponse,
                                  const TkstBytes& HixieAnswer) {
  std::string Text;
  for (const std::string& Line : HeadersResponse) {
    Text += Line;
    Text += "\r\n";
  }
  Text += "\r\n";
  // The Hixie-76 answer bytes come right after the blank line; for RFC 6455 the answer is empty
  // and nothing follows the head.
  Text.append(HixieAnswer.begin(), HixieAnswer.end());
  return Text;
}

}  // namespace kst
