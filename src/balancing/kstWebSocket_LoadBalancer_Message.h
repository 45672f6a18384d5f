#pragma once
// The messages of the load-balancer link: the JSON control messages a server
// reports itself with, the ready text, and the relayed text and binary
// messages that carry broadcasts and writes. Pure: text in, text out.

#include <cstdint>
#include <string>
#include <vector>

#include "base/kstMemoryStream.h"

namespace kst {

inline constexpr char kLBClientPath[] = "/kst@load_balancer_client";
inline constexpr char kLBServerData[] = "kst@lb@server@data";
inline constexpr char kLBServerBinding[] = "kst@lb@server@binding";
inline constexpr char kLBClientConnection[] = "kst@lb@client@connection";
inline constexpr char kLBServerReady[] = "kst@lb@server@ready";
inline constexpr char kLBHeaderTooLong[] =
    "Load balancer message header too long (%s characters, at most 999).";

struct TkstWSLoadBalancerServerData {
  std::string Guid;
  std::string Text() const;
};

struct TkstWSLoadBalancerServerBinding {
  std::string Host;
  int Port = 0;
  bool SSL = false;
  std::string Text() const;
  bool operator==(const TkstWSLoadBalancerServerBinding&) const = default;
};

struct TkstWSLoadBalancerClientConnection {
  bool Active = false;
  std::string Guid;
  std::string IP;
  std::string Channel;  // one channel per line
  std::string Protocol;
  std::string Text() const;
};

// A control message read back: its method and members (balancer side).
struct TkstWSLoadBalancerControl {
  std::string Method;  // empty: not a control message
  TkstWSLoadBalancerServerData Data;
  TkstWSLoadBalancerServerBinding Binding;
  TkstWSLoadBalancerClientConnection Client;
};
TkstWSLoadBalancerControl ReadLoadBalancerControl(const std::string& Text);

// The "Bindings" option's lines as binding messages: scheme://host:port,
// lines that do not split into three parts at ":" skipped.
std::vector<TkstWSLoadBalancerServerBinding> LoadBalancerBindings(
    const std::vector<std::string>& Lines);

// A relayed text message: three digits of header length, the JSON header,
// the text. An empty Guid is a broadcast.
struct TkstWSLoadBalancerMessage {
  std::string Guid;
  std::string Channel;
  std::string Protocol;
  std::string Include;
  std::string Exclude;
  std::string Text;

  std::string Header() const;
  // The wire form; raises TkstWSException when the header does not fit in
  // three digits (it would be read back wrongly).
  std::string Write() const { return Compose(Header(), Text); }
  // "%.3d" of the header's length, the header, the text; raises as Write.
  static std::string Compose(const std::string& Header, const std::string& Text);
  // False when Message is too short or its header is not readable.
  static bool Read(const std::string& Message, TkstWSLoadBalancerMessage& Out);
};

// A relayed binary message: ten digits of header length, the header (the
// target GUID, empty for a broadcast), the data.
struct TkstWSLoadBalancerBinary {
  std::string Guid;
  TkstBytes Data;

  TkstBytes Write() const;
  // False (Out untouched) when the length is unreadable; a length of 0
  // leaves Out untouched too.
  static bool Read(const TkstBytes& Message, TkstWSLoadBalancerBinary& Out);
};

}  // namespace kst
