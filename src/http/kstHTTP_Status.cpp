/*
 * Maps numeric HTTP status codes to their reason phrases through a fixed table of code and text
 * pairs searched in order.
 */
#include "http/kstHTTP_Status.h"

namespace kst {

namespace {
struct TStatusEntry {
  int Code;
  const char* Text;
};

// Lookup compares only the code, so the texts are returned exactly as spelled here, including
// their letter case and any added wording.
constexpr TStatusEntry kStatusTexts[] = {
    {100, "Continue"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method not allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Long"},
    {414, "Request-URI Too Long. 256 Chars max"},
    {415, "Unsupported Media Type"},
    {417, "Expectation Failed"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway timeout"},
    {505, "HTTP version not supported"},
    {511, "Network Authentication Required"},
};
}  // namespace

// Linear scan over about forty entries. The result points to a string literal, so it stays valid
// for the whole program and the caller must not free it.
const char* HTTPStatusText(int Code) noexcept {
  for (const auto& entry : kStatusTexts) {
    if (entry.Code == Code) return entry.Text;
  }
  return kHTTPUnknownResponseCode;
}

}  // namespace kst
