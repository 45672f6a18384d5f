#pragma once
// Splits a multipart/form-data body that was streamed to disk into its
// files (written to a directory) and its plain fields (handed to an event).
// The body is read in blocks, so a large upload needs no more memory than a
// block and the longest field value kept.
//
// One decoder per body; used on one thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <string>

namespace kst {

class TkstHTTPMultipartFormDataDecoder;

// May change the file name and the directory a file part is saved to;
// clearing the name skips the part.
using TkstHTTPMultipartBeforeSaveEvent = std::function<void(
    TkstHTTPMultipartFormDataDecoder* Sender, std::string& FileName, std::string& Path)>;
using TkstHTTPMultipartAfterSaveEvent =
    std::function<void(TkstHTTPMultipartFormDataDecoder* Sender, const std::string& FileName,
                       const std::string& Path)>;
using TkstHTTPMultipartReadInputEvent = std::function<void(
    TkstHTTPMultipartFormDataDecoder* Sender, const std::string& Name, const std::string& Value)>;

// The plain file name a client-supplied name is saved under: the text after
// the last "/" or "\", without control characters; empty when nothing safe
// is left ("", "." and "..").
std::string SafeUploadFileName(const std::string& Name);

// The boundary parameter of a multipart content type (unquoted), or empty.
std::string MultipartBoundary(const std::string& ContentType);

class TkstHTTPMultipartFormDataDecoder {
 public:
  static constexpr size_t kDefaultReadBlockSize = 100000;
  // A part's header block longer than this ends the decoding.
  static constexpr size_t kMaxPartHeaderSize = 64 * 1024;
  // A field value longer than this is cut.
  static constexpr size_t kMaxFieldSize = 1024 * 1024;

  size_t ReadBlockSize = kDefaultReadBlockSize;

  // Reads Stream from its start; saves file parts under Path (the current
  // directory when empty) and reports the others. Returns the count of
  // files written.
  int ExtractFiles(std::istream& Stream, const std::string& Boundary, const std::string& Path);

  TkstHTTPMultipartBeforeSaveEvent OnBeforeSaveFile;
  TkstHTTPMultipartAfterSaveEvent OnAfterSaveFile;
  TkstHTTPMultipartReadInputEvent OnReadInput;
};

}  // namespace kst
