/*
 * Builds and parses the load-balancer link's messages. Text methods write control messages as
 * escaped JSON led by a "method" member, and ReadLoadBalancerControl reads them back.
 * LoadBalancerBindings turns configured URL lines into binding records. The relayed message types
 * prefix a header with its length in fixed-width digits (three for text, ten for binary) so the
 * reader can split header from payload. Nothing is kept between calls.
 */
#include "balancing/kstWebSocket_LoadBalancer_Message.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/kstBase_Exceptions.h"
#include "json/kstJSON.h"

namespace kst {

namespace {

std::unique_ptr<TkstJSON> NewMessage(const char* Method) {
  auto json = std::make_unique<TkstJSON>();
  // Escaping stops quotes and control characters in guids, IPs or channel lists from breaking the
  // JSON; TextOf undoes it on reading.
  json->SetEscapeStrings(true);
  json->AddPair("method", Method);
  return json;
}

// The document keeps a text's escapes as written; the messages are written
// escaped, so they are read back unescaped.
std::string Unescape(const std::string& Text) {
  std::string out;
  for (size_t i = 0; i < Text.size(); ++i) {
    // A backslash as the very last character has nothing to escape and is kept as is.
    if (Text[i] != '\\' || i + 1 == Text.size()) {
      out += Text[i];
      continue;
    }
    const char c = Text[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        const std::string hex = i + 4 < Text.size() ? Text.substr(i + 1, 4) : std::string();
        if (hex.size() != 4 || !std::all_of(hex.begin(), hex.end(), [](char h) {
              return std::isxdigit(static_cast<unsigned char>(h)) != 0;
            })) {
          out += c;
          break;
        }
        const auto unit = static_cast<unsigned>(std::stoul(hex, nullptr, 16));
        i += 4;
        if (unit < 0x80) {
          out += static_cast<char>(unit);
        } else if (unit < 0x800) {
          out += static_cast<char>(0xC0 | (unit >> 6));
          out += static_cast<char>(0x80 | (unit & 0x3F));
        } else {
          out += static_cast<char>(0xE0 | (unit >> 12));
          out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (unit & 0x3F));
        }
        break;
      }
      default:
        // Any other escaped character is kept without its backslash, so "\q" reads "q".
        out += c;
        break;  // \" \\ \/
    }
  }
  return out;
}

std::string TextOf(const TkstJSON& Json, const std::string& Name) {
  const auto node = Json.Node(Name);
  // An absent member reads as empty text, which later reads as port 0 or false.
  return node ? Unescape(node->Value().AsString()) : std::string();
}

bool AllDigits(const std::string& Text) {
  if (Text.empty()) return false;
  for (const char c : Text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

std::string TkstWSLoadBalancerServerData::Text() const {
  auto json = NewMessage(kLBServerData);
  json->AddPair("guid", Guid);
  return json->Text();
}

std::string TkstWSLoadBalancerServerBinding::Text() const {
  auto json = NewMessage(kLBServerBinding);
  json->AddPair("host", Host);
  json->AddPair("port", static_cast<int32_t>(Port));
  json->AddPair("ssl", SSL);
  return json->Text();
}

std::string TkstWSLoadBalancerClientConnection::Text() const {
  auto json = NewMessage(kLBClientConnection);
  json->AddPair("active", Active);
  json->AddPair("guid", Guid);
  json->AddPair("ip", IP);
  json->AddPair("channel", Channel);
  json->AddPair("protocol", Protocol);
  return json->Text();
}

TkstWSLoadBalancerControl ReadLoadBalancerControl(const std::string& Text) {
  TkstWSLoadBalancerControl result;
  // Texts not starting with '{', such as the ready text, come back with an empty Method without
  // being parsed.
  if (Text.empty() || Text.front() != '{') return result;
  TkstJSON json;
  json.Read(Text);
  result.Method = TextOf(json, "method");
  if (result.Method == kLBServerData) {
    result.Data.Guid = TextOf(json, "guid");
  } else if (result.Method == kLBServerBinding) {
    result.Binding.Host = TextOf(json, "host");
    // atoi gives 0 for text that is not a number; ssl and active count as set only when the text
    // is exactly "true".
    result.Binding.Port = std::atoi(TextOf(json, "port").c_str());
    result.Binding.SSL = TextOf(json, "ssl") == "true";
  } else if (result.Method == kLBClientConnection) {
    result.Client.Active = TextOf(json, "active") == "true";
    result.Client.Guid = TextOf(json, "guid");
    result.Client.IP = TextOf(json, "ip");
    result.Client.Channel = TextOf(json, "channel");
    result.Client.Protocol = TextOf(json, "protocol");
  } else {
    // An unknown method is cleared so callers can test Method.empty().
    result.Method.clear();
  }
  return result;
}

std::vector<TkstWSLoadBalancerServerBinding> LoadBalancerBindings(
    const std::vector<std::string>& Lines) {
  std::vector<TkstWSLoadBalancerServerBinding> result;
  for (const auto& line : Lines) {
    std::vector<std::string> parts(1);
    for (const char c : line) {
      if (c == ':')
        parts.emplace_back();
      else
        parts.back() += c;
    }
    if (parts.size() != 3) continue;
    TkstWSLoadBalancerServerBinding binding;
    std::string scheme;
    for (const char c : parts[0])
      scheme += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The scheme is compared upper-cased, so "wss" and "WSS" both set SSL; "ws" or any other
    // scheme gives false.
    binding.SSL = scheme == "WSS";
    for (const char c : parts[1])
      if (c != '/') binding.Host += c;
    binding.Port = std::atoi(parts[2].c_str());
    result.push_back(binding);
  }
  return result;
}

std::string TkstWSLoadBalancerMessage::Header() const {
  TkstJSON json;
  json.SetEscapeStrings(true);
  json.AddPair("guid", Guid);
  json.AddPair("channel", Channel);
  json.AddPair("protocol", Protocol);
  json.AddPair("include", Include);
  json.AddPair("exclude", Exclude);
  return json.Text();
}

std::string TkstWSLoadBalancerMessage::Compose(const std::string& Header, const std::string& Text) {
  // The limit is 999 because the length is written as three digits; the message's "%s" becomes the
  // actual size.
  if (Header.size() > 999) {
    std::string message = kLBHeaderTooLong;
    message.replace(message.find("%s"), 2, std::to_string(Header.size()));
    throw TkstWSException(message);
  }
  char length[8];
  // "%.3d" zero-pads, so a 42-character header gives "042", followed at once by the header and the
  // text.
  std::snprintf(length, sizeof length, "%.3d", static_cast<int>(Header.size()));
  return length + Header + Text;
}

bool TkstWSLoadBalancerMessage::Read(const std::string& Message, TkstWSLoadBalancerMessage& Out) {
  // The first three characters must all be digits; "012" then reads a 12-character header from
  // position 3, and the rest, possibly empty, becomes Text.
  if (Message.size() < 3 || !AllDigits(Message.substr(0, 3))) return false;
  const size_t length = static_cast<size_t>(std::stoi(Message.substr(0, 3)));
  // A message cut off before its header ends is refused rather than read in part.
  if (Message.size() < 3 + length) return false;
  TkstJSON json;
  json.Read(std::string_view(Message).substr(3, length));
  Out.Guid = TextOf(json, "guid");
  Out.Channel = TextOf(json, "channel");
  Out.Protocol = TextOf(json, "protocol");
  Out.Include = TextOf(json, "include");
  Out.Exclude = TextOf(json, "exclude");
  Out.Text = Message.substr(3 + length);
  return true;
}

TkstBytes TkstWSLoadBalancerBinary::Write() const {
  char length[16];
  // Ten zero-padded digits: a 36-character Guid gives "0000000036", an empty one "0000000000",
  // which Read takes as a broadcast.
  std::snprintf(length, sizeof length, "%.10d", static_cast<int>(Guid.size()));
  // Sized once and filled in place (growing the vector by inserts trips a
  // false bounds warning of the optimiser).
  TkstBytes out(10 + Guid.size() + Data.size());
  std::memcpy(out.data(), length, 10);
  if (!Guid.empty()) std::memcpy(out.data() + 10, Guid.data(), Guid.size());
  if (!Data.empty()) std::memcpy(out.data() + 10 + Guid.size(), Data.data(), Data.size());
  return out;
}

bool TkstWSLoadBalancerBinary::Read(const TkstBytes& Message, TkstWSLoadBalancerBinary& Out) {
  if (Message.size() < 10) return false;
  const std::string digits(Message.begin(), Message.begin() + 10);
  if (!AllDigits(digits)) return false;
  const unsigned long long length = std::stoull(digits);
  // A zero length clears Guid and makes every byte after the ten digits the data.
  if (length == 0) {
    // A broadcast: no header, the rest is the data.
    Out.Guid.clear();
    Out.Data.assign(Message.begin() + 10, Message.end());
    return true;
  }
  // Message.size() is at least 10 here, so the subtraction cannot wrap; a length past the
  // remaining bytes is refused.
  if (length > Message.size() - 10) return false;
  Out.Guid.assign(Message.begin() + 10, Message.begin() + 10 + static_cast<long>(length));
  Out.Data.assign(Message.begin() + 10 + static_cast<long>(length), Message.end());
  return true;
}

}  // namespace kst
