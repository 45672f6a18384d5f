#pragma once
// A growable byte buffer with a read/write position: binary messages travel in
// it. Not thread-safe; its owner guards it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/kstBase_Types.h"

namespace kst {

enum TkstSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

inline constexpr char kInvalidStreamPosition[] = "Invalid stream position";

class TkstMemoryStream {
 public:
  TkstMemoryStream() = default;
  explicit TkstMemoryStream(TkstBytes Bytes) : FBytes(std::move(Bytes)) {}

  // Writes at the position, growing the buffer (a gap after a seek past the
  // end is zero-filled); the position moves past the written bytes.
  size_t Write(const void* Buffer, size_t Count);
  size_t Write(std::string_view Text) { return Write(Text.data(), Text.size()); }
  size_t Write(const TkstBytes& Bytes) { return Write(Bytes.data(), Bytes.size()); }
  // Reads up to Count bytes from the position; returns how many it read.
  size_t Read(void* Buffer, size_t Count);
  // Moves the position; a result before the start raises TkstIOError. A
  // position past the end is allowed (reads give nothing, writes extend).
  size_t Seek(int64_t Offset, TkstSeekOrigin Origin);

  size_t Size() const { return FBytes.size(); }
  // Truncates or zero-extends; the position is kept within the new size.
  void SetSize(size_t Value);
  // Room for Count bytes in all without growing again.
  void Reserve(size_t Count);
  size_t Position() const { return FPosition; }
  void SetPosition(size_t Value) { FPosition = Value; }
  void Clear();

  // Replaces the whole content with Source's; the position goes to 0.
  void Assign(const TkstMemoryStream& Source);
  // The same without a copy: the content moves here and Source is left
  // empty (both positions go to 0).
  void TakeFrom(TkstMemoryStream& Source);
  // Writes Source's whole content at the position.
  void CopyFrom(const TkstMemoryStream& Source);

  const TkstBytes& Bytes() const { return FBytes; }
  TkstBytes& Bytes() { return FBytes; }
  const uint8_t* Memory() const { return FBytes.data(); }
  uint8_t* Memory() { return FBytes.data(); }
  std::string AsString() const { return std::string(FBytes.begin(), FBytes.end()); }

 private:
  TkstBytes FBytes;
  size_t FPosition = 0;
};

}  // namespace kst
