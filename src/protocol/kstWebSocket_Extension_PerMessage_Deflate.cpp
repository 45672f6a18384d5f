/*
 * Parses a permessage-deflate offer or answer into this end's window and takeover settings, and
 * builds both the reply text and the client offer. DecodeExtension splits an item on ';' with
 * OfferParts and declines it at once if any server_max_window_bits is invalid. It then walks the
 * parts in order, updating settings through the range-checked setters and appending each
 * recognised parameter to the reply. DeflateParams then picks, by mode, the half of those settings
 * that governs what this end sends.
 */
#include "protocol/kstWebSocket_Extension_PerMessage_Deflate.h"

#include <cctype>
#include <vector>

#include "protocol/kstWebSocket_Const.h"

namespace kst {

namespace {

constexpr int kPerMessageDeflateLevel = 1;
constexpr int kDefaultWindowBits = 15;
constexpr int kMinWindowBits = 8;

std::string Trim(const std::string& S) {
  size_t B = 0, E = S.size();
  while (B < E && std::isspace(static_cast<unsigned char>(S[B]))) ++B;
  while (E > B && std::isspace(static_cast<unsigned char>(S[E - 1]))) --E;
  return S.substr(B, E - B);
}

// Parameter values are decimal; a quoted value is unquoted first.
int ParseValue(std::string Value) {
  if (Value.size() >= 2 && Value.front() == '"' && Value.back() == '"')
    Value = Value.substr(1, Value.size() - 2);
  // At most nine digits keeps std::stoi inside int; e.g. a quoted 12 gives 12, while an empty
  // value, -1 or 1e3 raise TkstConvertError.
  bool Digits = !Value.empty() && Value.size() <= 9;
  for (char C : Value) Digits = Digits && std::isdigit(static_cast<unsigned char>(C));
  if (!Digits) throw TkstConvertError("'" + Value + kNotAnInteger);
  return std::stoi(Value);
}

// Appends ";name" or ";name=value".
void AddParam(std::string& Text, const char* Name, int Value = -1) {
  Text += ';';
  Text += Name;
  // Value defaults to -1, so the flag form is written without '='; e.g. a value of 10 appends
  // ";name=10".
  if (Value >= 0) {
    Text += '=';
    Text += std::to_string(Value);
  }
}

}  // namespace

void TkstWSExtension_PerMessage_Deflate::Assign(const TkstWSExtension_Base& Source) {
  TkstWSExtension_Base::Assign(Source);
  if (auto* S = dynamic_cast<const TkstWSExtension_PerMessage_Deflate*>(&Source)) {
    FServerMaxWindowBits = S->FServerMaxWindowBits;
    FServerNoContextTakeOver = S->FServerNoContextTakeOver;
    FClientMaxWindowBits = S->FClientMaxWindowBits;
    FClientNoContextTakeOver = S->FClientNoContextTakeOver;
    FMemLevel = S->FMemLevel;
  }
}

namespace {
// The offer's parts, trimmed, as name and value (HasValue when "=" is there).
struct TOfferPart {
  std::string Name, Value;
  bool HasValue;
};

std::vector<TOfferPart> OfferParts(const std::string& Item) {
  std::vector<TOfferPart> Parts;
  size_t Start = 0;
  // Each ';'-separated field gives one part, and the first is the extension name itself. A
  // trailing ';' lets Start reach the size, which adds one empty part. E.g. "permessage-deflate;
  // x=9" gives {permessage-deflate, "", false} and {x, "9", true}.
  while (Start <= Item.size()) {
    size_t End = Item.find(';', Start);
    if (End == std::string::npos) End = Item.size();
    const std::string Part = Trim(Item.substr(Start, End - Start));
    Start = End + 1;
    const size_t Eq = Part.find('=');
    const bool HasValue = Eq != std::string::npos;
    Parts.push_back(
        {Trim(Part.substr(0, Eq)), HasValue ? Trim(Part.substr(Eq + 1)) : "", HasValue});
  }
  return Parts;
}

// RFC 7692: server_max_window_bits carries a value of 8 to 15.
bool ValidServerWindow(const TOfferPart& Part) {
  if (!Part.HasValue) return false;
  try {
    const int Bits = ParseValue(Part.Value);
    return Bits >= kMinWindowBits && Bits <= kDefaultWindowBits;
  } catch (const TkstConvertError&) {
    return false;
  }
}
}  // namespace

bool TkstWSExtension_PerMessage_Deflate::DecodeExtension(const std::string& Item) {
  if (!ContainsText(Item, kPerMessageDeflate)) return false;
  const std::vector<TOfferPart> Parts = OfferParts(Item);
  // This check runs before anything changes, so a declined offer leaves every setting as it was.
  for (const TOfferPart& Part : Parts)
    if (Part.Name == kServerMaxWindowBits && !ValidServerWindow(Part)) return false;
  std::string Reply = kPerMessageDeflate;
  // Cleared on each accepted decode, so a takeover limit from an earlier negotiation does not
  // carry over.
  FPeerNoContextTakeOver = false;
  for (const auto& [Name, Value, HasValue] : Parts) {
    if (Name == kClientMaxWindowBits) {
      // A malformed or out-of-range value throws out of DecodeExtension instead of declining. With
      // no value, the reply states the current setting, which is 15 by default.
      if (HasValue) SetClientMaxWindowBits(ParseValue(Value));
      AddParam(Reply, kClientMaxWindowBits, FClientMaxWindowBits);
    } else if (Name == kClientNoContextTakeover) {
      FClientNoContextTakeOver = true;
      // A server answers it, so the client must not take context over.
      if (FMode != appClient) FPeerNoContextTakeOver = true;
      AddParam(Reply, kClientNoContextTakeover);
    } else if (Name == kServMaxWindowBits) {
      if (HasValue) SetServerMaxWindowBits(ParseValue(Value));
      AddParam(Reply, kServMaxWindowBits, FServerMaxWindowBits);
    } else if (Name == kServerMaxWindowBits) {
      // This part passed ValidServerWindow above, so the value parses and lies in 8..15.
      SetServerMaxWindowBits(ParseValue(Value));
      AddParam(Reply, kServerMaxWindowBits, FServerMaxWindowBits);
    } else if (Name == kServerNoContextTakeover) {
      FServerNoContextTakeOver = true;
      // In an answer it binds the server.
      if (FMode == appClient) FPeerNoContextTakeOver = true;
      AddParam(Reply, kServerNoContextTakeover);
    }
  }
  FHeaderExtension = Reply;
  return true;
}

std::string TkstWSExtension_PerMessage_Deflate::GetName() const {
  return FMode == appClient ? kPerMessageDeflateClient : kPerMessageDeflate;
}

std::string TkstWSExtension_PerMessage_Deflate::GetOffer() const {
  // The window parameter is named once: a repeated parameter makes RFC 7692
  // servers decline the whole offer.
  std::string Offer = kPerMessageDeflateClient;
  // Only a non-default window is written; e.g. 10 appends "=10" directly to the client offer text.
  if (FClientMaxWindowBits != kDefaultWindowBits) {
    Offer += '=';
    Offer += std::to_string(FClientMaxWindowBits);
  }
  if (FClientNoContextTakeOver) AddParam(Offer, kClientNoContextTakeover);
  if (FServerMaxWindowBits != kDefaultWindowBits)
    AddParam(Offer, kServMaxWindowBits, FServerMaxWindowBits);
  if (FServerNoContextTakeOver) AddParam(Offer, kServerNoContextTakeover);
  return Offer;
}

void TkstWSExtension_PerMessage_Deflate::SetServerMaxWindowBits(int Value) {
  CheckWindowBits(Value);
  FServerMaxWindowBits = Value;
}

void TkstWSExtension_PerMessage_Deflate::SetClientMaxWindowBits(int Value) {
  CheckWindowBits(Value);
  FClientMaxWindowBits = Value;
}

TkstWSExtension_Base::TDeflateParams TkstWSExtension_PerMessage_Deflate::DeflateParams() const {
  // Each end compresses with the settings of its own direction: a client uses the client-side
  // window and takeover, and any other mode uses the server-side ones. The level is always 1.
  if (FMode == appClient)
    return {kPerMessageDeflateLevel, FClientMaxWindowBits, FMemLevel, !FClientNoContextTakeOver};
  return {kPerMessageDeflateLevel, FServerMaxWindowBits, FMemLevel, !FServerNoContextTakeOver};
}

}  // namespace kst
