/*
 * Builds the extension table from kMimeTypes at construction and serves every lookup and addition
 * under FLock. This lets the instance from DefaultMIMETable be read and extended from several
 * threads. Keys are stored in lower case with their leading dot, and inputs are lower-cased before
 * use, which makes lookups case-insensitive.
 */
#include "http/kstHTTP_Mime.h"

#include <algorithm>
#include <cctype>

namespace kst {

namespace {
struct TMimeEntry {
  const char* Ext;
  const char* Type;
};

constexpr TMimeEntry kMimeTypes[] = {
    {".html", "text/html"},
    {".htm", "text/html"},
    {".css", "text/css"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".txt", "text/plain"},
    {".csv", "text/csv"},
    {".xml", "text/xml"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".bmp", "image/bmp"},
    {".ico", "image/x-icon"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
    {".pdf", "application/pdf"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".tar", "application/x-tar"},
    {".swf", "application/x-shockwave-flash"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".ogg", "audio/ogg"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".bin", "application/octet-stream"},
};

std::string Lower(std::string S) {
  std::transform(S.begin(), S.end(), S.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return S;
}

std::string NormalizeExt(const std::string& Ext) {
  std::string e = Lower(Ext);
  // Turns "PNG" into ".png"; an empty extension becomes ".".
  if (e.empty() || e[0] != '.') e.insert(e.begin(), '.');
  return e;
}
}  // namespace

TkstMIMETable::TkstMIMETable() {
  for (const auto& entry : kMimeTypes) FTypes.emplace(entry.Ext, entry.Type);
}

std::string TkstMIMETable::GetFileMIMEType(const std::string& FileName) {
  // Only the last path segment carries the extension.
  const size_t slash = FileName.find_last_of("/\\");
  // A dot in a directory name does not count: "v1.2/readme" has no extension and gets the default
  // type.
  const std::string base = slash == std::string::npos ? FileName : FileName.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos) return kMIMEDefaultType;
  // Takes the text from the last dot only: "a.tar.gz" looks up ".gz". A trailing dot gives ".",
  // which is not in the table.
  const std::string ext = Lower(base.substr(dot));
  TkstLock guard(FLock);
  const auto it = FTypes.find(ext);
  return it == FTypes.end() ? std::string(kMIMEDefaultType) : it->second;
}

void TkstMIMETable::AddMimeType(const std::string& Ext, const std::string& MIMEType) {
  const std::string ext = NormalizeExt(Ext);
  // Rejects an empty extension (which NormalizeExt turned into ".") and an empty type.
  if (ext.size() < 2 || MIMEType.empty()) return;
  TkstLock guard(FLock);
  FTypes[ext] = MIMEType;
}

std::string TkstMIMETable::GetDefaultFileExt(const std::string& MIMEType) {
  const std::string type = Lower(MIMEType);
  TkstLock guard(FLock);
  // std::map walks its keys in sorted order, so "text/html" yields ".htm" before ".html", and
  // "image/jpeg" yields ".jpeg".
  for (const auto& [ext, value] : FTypes) {
    if (Lower(value) == type) return ext;
  }
  return {};
}

TkstMIMETable& DefaultMIMETable() {
  // Built on first use; a function-local static is initialized only once, even with concurrent
  // callers.
  static TkstMIMETable table;
  return table;
}

}  // namespace kst
