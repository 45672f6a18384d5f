#include "http/kstHTTP_MultipartFormData.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/kstWebSocket_Helpers.h"
#include "http/kstHTTP_Headers.h"

namespace kst {

namespace {

constexpr char kCRLF[] = "\r\n";
constexpr char kHeaderEnd[] = "\r\n\r\n";
constexpr char kFileNameItem[] = "filename";
constexpr char kNameItem[] = "name";
constexpr char kBoundaryItem[] = "boundary";

// The items of a header line split at ";" (double quotes protect), trimmed.
std::vector<std::string> SplitItems(const std::string& Line) {
  std::vector<std::string> items;
  std::string item;
  bool quoted = false;
  for (const char c : Line) {
    if (c == '"') quoted = !quoted;
    if (c == ';' && !quoted) {
      items.push_back(TrimBlanks(item));
      item.clear();
    } else {
      item += c;
    }
  }
  items.push_back(TrimBlanks(item));
  return items;
}

std::string Unquote(std::string Value) {
  if (Value.size() >= 2 && Value.front() == '"' && Value.back() == '"')
    Value = Value.substr(1, Value.size() - 2);
  return Value;
}

// The value of the first Key=value item of any line of Head.
bool FindItem(const std::string& Head, const char* Key, std::string& Value) {
  size_t from = 0;
  while (from <= Head.size()) {
    size_t end = Head.find(kCRLF, from);
    if (end == std::string::npos) end = Head.size();
    for (const auto& item : SplitItems(Head.substr(from, end - from))) {
      const size_t eq = item.find('=');
      if (eq == std::string::npos || !SameText(TrimBlanks(item.substr(0, eq)), Key)) continue;
      Value = Unquote(TrimBlanks(item.substr(eq + 1)));
      return true;
    }
    from = end + 2;
  }
  return false;
}

// Output of one file part, written as it comes.
class TPartFile {
 public:
  explicit TPartFile(const std::string& FileName) {
    // No following a link planted under the upload's name.
    FFd = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  }
  ~TPartFile() {
    if (FFd >= 0) ::close(FFd);
  }
  TPartFile(const TPartFile&) = delete;
  TPartFile& operator=(const TPartFile&) = delete;
  bool Ok() const { return FFd >= 0 && !FFailed; }
  void Write(const char* Data, size_t Size) {
    while (Ok() && Size > 0) {
      const ssize_t n = ::write(FFd, Data, Size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        FFailed = true;
        return;
      }
      Data += n;
      Size -= static_cast<size_t>(n);
    }
  }
  bool Close() {
    const bool ok = Ok() && ::close(FFd) == 0;
    FFd = -1;
    return ok;
  }

 private:
  int FFd = -1;
  bool FFailed = false;
};

}  // namespace

std::string SafeUploadFileName(const std::string& Name) {
  const size_t slash = Name.find_last_of("/\\");
  const std::string base = slash == std::string::npos ? Name : Name.substr(slash + 1);
  std::string out;
  for (const char c : base) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    out += c;
  }
  if (out == "." || out == "..") out.clear();
  return out;
}

std::string MultipartBoundary(const std::string& ContentType) {
  std::string value;
  if (!FindItem(ContentType, kBoundaryItem, value)) return {};
  return value;
}

int TkstHTTPMultipartFormDataDecoder::ExtractFiles(std::istream& Stream,
                                                   const std::string& Boundary,
                                                   const std::string& Path) {
  if (Boundary.empty()) return 0;
  const size_t block = ReadBlockSize > 0 ? ReadBlockSize : kDefaultReadBlockSize;
  Stream.clear();
  Stream.seekg(0);
  std::string buffer;
  bool eof = false;
  // Reads one more block; false at the end of the stream.
  const auto fill = [&] {
    if (eof) return false;
    const size_t old = buffer.size();
    buffer.resize(old + block);
    Stream.read(buffer.data() + old, static_cast<std::streamsize>(block));
    const auto got = static_cast<size_t>(std::max<std::streamsize>(0, Stream.gcount()));
    buffer.resize(old + got);
    if (got == 0) eof = true;
    return got > 0;
  };

  const std::string first = "--" + Boundary;
  const std::string delimiter = kCRLF + first;
  int written = 0;

  // The first delimiter: at the very start, or after a line break.
  size_t at = std::string::npos;
  for (;;) {
    if (buffer.compare(0, first.size(), first) == 0) {
      at = 0;
      break;
    }
    at = buffer.find(delimiter);
    if (at != std::string::npos) {
      at += 2;
      break;
    }
    if (buffer.size() > delimiter.size()) buffer.erase(0, buffer.size() - delimiter.size());
    if (!fill()) return written;
  }
  buffer.erase(0, at + first.size());

  for (;;) {
    // After a delimiter: "--" closes, else the rest of the line, then the
    // part's header block.
    while (buffer.size() < 2 && fill()) {
    }
    if (buffer.compare(0, 2, "--") == 0) return written;
    size_t headEnd;
    for (;;) {
      // The header block starts after the delimiter's line; an empty block
      // is the line break right away.
      headEnd = buffer.find(kHeaderEnd);
      if (buffer.compare(0, 2, kCRLF) == 0 && buffer.compare(2, 2, kCRLF) == 0) headEnd = 0;
      if (headEnd != std::string::npos) break;
      if (buffer.size() > kMaxPartHeaderSize || !fill()) return written;
    }
    const std::string head = buffer.substr(0, headEnd + 2);
    buffer.erase(0, headEnd + 4);

    std::string fileName;
    std::string name;
    const bool isFile = FindItem(head, kFileNameItem, fileName);
    if (!isFile) FindItem(head, kNameItem, name);
    std::string path = Path;
    std::unique_ptr<TPartFile> file;
    if (isFile) {
      fileName = SafeUploadFileName(fileName);
      if (!fileName.empty() && OnBeforeSaveFile) OnBeforeSaveFile(this, fileName, path);
      fileName = SafeUploadFileName(fileName);
      if (!fileName.empty()) {
        if (!path.empty() && path.back() != '/') path += '/';
        file = std::make_unique<TPartFile>(path + fileName);
      }
    }
    std::string value;
    const auto take = [&](const char* Data, size_t Size) {
      if (file) {
        file->Write(Data, Size);
      } else if (!isFile && value.size() < kMaxFieldSize) {
        value.append(Data, std::min(Size, kMaxFieldSize - value.size()));
      }
    };

    // The body runs to the next delimiter; bytes that cannot be the start
    // of one are passed on at once.
    bool found = false;
    for (;;) {
      const size_t next = buffer.find(delimiter);
      if (next != std::string::npos) {
        take(buffer.data(), next);
        buffer.erase(0, next + delimiter.size());
        found = true;
        break;
      }
      if (buffer.size() >= delimiter.size()) {
        const size_t safe = buffer.size() - delimiter.size() + 1;
        take(buffer.data(), safe);
        buffer.erase(0, safe);
      }
      if (!fill()) break;
    }
    if (file) {
      // A part cut off by the end of the stream is kept as far as it came.
      if (file->Close()) {
        ++written;
        if (OnAfterSaveFile) OnAfterSaveFile(this, fileName, path);
      }
    } else if (!isFile && !name.empty() && OnReadInput) {
      OnReadInput(this, name, value);
    }
    if (!found) return written;
  }
}

}  // namespace kst
