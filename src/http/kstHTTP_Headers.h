#pragma once
// Ordered HTTP header list with case-insensitive name lookup, and the cookie
// record shared by requests and responses.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// SameText, TextStartsWith and TextContains come from the shared helpers.
#include "base/kstWebSocket_Helpers.h"

namespace kst {

std::string TrimBlanks(std::string_view S);  // blanks and tabs at both ends
std::string UpperCase(std::string_view S);

class TkstHTTPHeaderList {
 public:
  struct TItem {
    std::string Name;
    std::string Value;
  };

  void Add(std::string Name, std::string Value);
  // First value of Name, or empty.
  std::string Values(std::string_view Name) const;
  std::vector<std::string> AllValues(std::string_view Name) const;
  bool Has(std::string_view Name) const;
  // Replaces every entry of Name with one; an empty value only removes.
  void SetValue(std::string_view Name, std::string Value);
  void Remove(std::string_view Name);
  void Clear() { FItems.clear(); }

  size_t Count() const { return FItems.size(); }
  bool Empty() const { return FItems.empty(); }
  const TItem& operator[](size_t Index) const { return FItems[Index]; }
  const std::vector<TItem>& Items() const { return FItems; }
  // "Name: Value" CR LF per entry.
  std::string Text() const;

 private:
  std::vector<TItem> FItems;
};

struct TkstHTTPCookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  std::string Expires;    // already formatted as an HTTP date
  long long MaxAge = -1;  // -1: not sent
  bool Secure = false;
  bool HttpOnly = false;
  std::string SameSite;

  // The value of a Set-Cookie header for this cookie.
  std::string ServerCookie() const;
};

class TkstHTTPCookieList {
 public:
  TkstHTTPCookie& Add(std::string Name, std::string Value);
  const TkstHTTPCookie* Find(std::string_view Name) const;  // first, case-sensitive
  void Remove(std::string_view Name);
  void Clear() { FItems.clear(); }
  size_t Count() const { return FItems.size(); }
  const TkstHTTPCookie& operator[](size_t Index) const { return FItems[Index]; }
  const std::vector<TkstHTTPCookie>& Items() const { return FItems; }

  // Adds the pairs of one Cookie request header ("a=1; b=2").
  void AddClientCookies(std::string_view HeaderValue);

 private:
  std::vector<TkstHTTPCookie> FItems;
};

}  // namespace kst
