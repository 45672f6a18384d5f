/*
 * Keeps headers as a vector of name/value pairs in insertion order, with names matched
 * case-insensitively through SameText. Cookies sit in their own list and are matched
 * case-sensitively. Every lookup is a linear scan, so duplicates are kept, and Values returns the
 * first entry that matches. AddClientCookies fills the cookie list from a Cookie request header,
 * and ServerCookie builds a Set-Cookie value from one cookie.
 */
#include "http/kstHTTP_Headers.h"

#include <algorithm>

namespace kst {

namespace {
// ASCII letters only; any other byte passes unchanged.
char UpperChar(char C) noexcept { return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 32) : C; }
bool IsBlank(char C) noexcept { return C == ' ' || C == '\t'; }
}  // namespace

std::string TrimBlanks(std::string_view S) {
  size_t b = 0;
  size_t e = S.size();
  while (b < e && IsBlank(S[b])) ++b;
  while (e > b && IsBlank(S[e - 1])) --e;
  return std::string(S.substr(b, e - b));
}

std::string UpperCase(std::string_view S) {
  std::string out(S);
  std::transform(out.begin(), out.end(), out.begin(), UpperChar);
  return out;
}

void TkstHTTPHeaderList::Add(std::string Name, std::string Value) {
  FItems.push_back({std::move(Name), std::move(Value)});
}

// The first matching entry wins; later duplicates can only be reached through AllValues.
std::string TkstHTTPHeaderList::Values(std::string_view Name) const {
  for (const auto& item : FItems) {
    if (SameText(item.Name, Name)) return item.Value;
  }
  return {};
}

std::vector<std::string> TkstHTTPHeaderList::AllValues(std::string_view Name) const {
  std::vector<std::string> out;
  for (const auto& item : FItems) {
    if (SameText(item.Name, Name)) out.push_back(item.Value);
  }
  return out;
}

bool TkstHTTPHeaderList::Has(std::string_view Name) const {
  return std::any_of(FItems.begin(), FItems.end(),
                     [&](const TItem& item) { return SameText(item.Name, Name); });
}

// Every entry of Name is removed first, so the new entry goes to the end of the list and the order
// of headers shifts.
void TkstHTTPHeaderList::SetValue(std::string_view Name, std::string Value) {
  Remove(Name);
  if (!Value.empty()) FItems.push_back({std::string(Name), std::move(Value)});
}

void TkstHTTPHeaderList::Remove(std::string_view Name) {
  FItems.erase(std::remove_if(FItems.begin(), FItems.end(),
                              [&](const TItem& item) { return SameText(item.Name, Name); }),
               FItems.end());
}

std::string TkstHTTPHeaderList::Text() const {
  std::string out;
  for (const auto& item : FItems) {
    out += item.Name;
    out += ": ";
    out += item.Value;
    out += "\r\n";
  }
  return out;
}

// Attributes appear only when set. A MaxAge of 0 is sent as "Max-Age=0"; only negative values
// leave it out.
std::string TkstHTTPCookie::ServerCookie() const {
  std::string out = Name + "=" + Value;
  if (!Path.empty()) out += "; Path=" + Path;
  if (!Domain.empty()) out += "; Domain=" + Domain;
  if (!Expires.empty()) out += "; Expires=" + Expires;
  if (MaxAge >= 0) out += "; Max-Age=" + std::to_string(MaxAge);
  if (Secure) out += "; Secure";
  if (HttpOnly) out += "; HttpOnly";
  if (!SameSite.empty()) out += "; SameSite=" + SameSite;
  return out;
}

TkstHTTPCookie& TkstHTTPCookieList::Add(std::string Name, std::string Value) {
  TkstHTTPCookie cookie;
  cookie.Name = std::move(Name);
  cookie.Value = std::move(Value);
  FItems.push_back(std::move(cookie));
  return FItems.back();
}

const TkstHTTPCookie* TkstHTTPCookieList::Find(std::string_view Name) const {
  for (const auto& cookie : FItems) {
    if (cookie.Name == Name) return &cookie;
  }
  return nullptr;
}

void TkstHTTPCookieList::Remove(std::string_view Name) {
  FItems.erase(std::remove_if(FItems.begin(), FItems.end(),
                              [&](const TkstHTTPCookie& c) { return c.Name == Name; }),
               FItems.end());
}

void TkstHTTPCookieList::AddClientCookies(std::string_view HeaderValue) {
  size_t pos = 0;
  // Using <= lets the piece after the last ';' be read, after which pos passes the end and the
  // loop stops. Example: "a=1; b=\"x y\"; c" gives a=1, b=x y, and c with an empty value.
  while (pos <= HeaderValue.size()) {
    size_t end = HeaderValue.find(';', pos);
    if (end == std::string_view::npos) end = HeaderValue.size();
    const std::string item = TrimBlanks(HeaderValue.substr(pos, end - pos));
    pos = end + 1;
    // Empty pieces, from ";;" or a trailing ';', are skipped.
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    std::string name = TrimBlanks(eq == std::string::npos ? item : item.substr(0, eq));
    if (name.empty()) continue;
    std::string value = eq == std::string::npos ? std::string() : TrimBlanks(item.substr(eq + 1));
    // One pair of surrounding double quotes is removed; quotes inside the value stay.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // Duplicate names are all kept; Find returns the first.
    Add(std::move(name), std::move(value));
  }
}

}  // namespace kst
