/*
 * The bytes sit in one vector with a cursor that may point past the end. Writes overwrite or
 * extend the buffer, reads stop at the end, and Seek only rejects positions below zero.
 */
#include "base/kstMemoryStream.h"

#include <algorithm>
#include <cstring>

#include "base/kstBase_Exceptions.h"

namespace kst {

size_t TkstMemoryStream::Write(const void* Buffer, size_t Count) {
  if (Count == 0) return 0;
  const auto* bytes = static_cast<const uint8_t*>(Buffer);
  if (FPosition == FBytes.size()) {
    // Appending (the common case): no zero-fill of bytes about to be written.
    FBytes.insert(FBytes.end(), bytes, bytes + Count);
    FPosition += Count;
    return Count;
  }
  // Example: with size 4, position 10 and Count 2, the resize to 12 zero-fills bytes 4 to 9, then
  // the copy fills bytes 10 and 11.
  if (FPosition + Count > FBytes.size()) FBytes.resize(FPosition + Count);
  std::memcpy(FBytes.data() + FPosition, bytes, Count);
  FPosition += Count;
  return Count;
}

size_t TkstMemoryStream::Read(void* Buffer, size_t Count) {
  if (FPosition >= FBytes.size()) return 0;
  const size_t n = std::min(Count, FBytes.size() - FPosition);
  if (n > 0) std::memcpy(Buffer, FBytes.data() + FPosition, n);
  FPosition += n;
  return n;
}

size_t TkstMemoryStream::Seek(int64_t Offset, TkstSeekOrigin Origin) {
  int64_t base = 0;
  if (Origin == soCurrent) base = static_cast<int64_t>(FPosition);
  if (Origin == soEnd) base = static_cast<int64_t>(FBytes.size());
  // Example with soEnd and size 8: Offset -3 gives 5, while Offset -9 gives -1, which raises and
  // leaves the position unchanged.
  const int64_t target = base + Offset;
  if (target < 0) throw TkstIOError(kInvalidStreamPosition);
  FPosition = static_cast<size_t>(target);
  return FPosition;
}

void TkstMemoryStream::Reserve(size_t Count) {
  if (Count > FBytes.capacity()) FBytes.reserve(Count);
}

void TkstMemoryStream::SetSize(size_t Value) {
  FBytes.resize(Value);
  FPosition = std::min(FPosition, Value);
}

void TkstMemoryStream::Clear() {
  FBytes.clear();
  // Unlike SetSize(0), this also releases the capacity.
  FBytes.shrink_to_fit();
  FPosition = 0;
}

void TkstMemoryStream::Assign(const TkstMemoryStream& Source) {
  if (&Source != this) FBytes = Source.FBytes;
  FPosition = 0;
}

void TkstMemoryStream::TakeFrom(TkstMemoryStream& Source) {
  if (&Source == this) {
    FPosition = 0;
    return;
  }
  FBytes.swap(Source.FBytes);
  Source.Clear();
  FPosition = 0;
}

void TkstMemoryStream::CopyFrom(const TkstMemoryStream& Source) {
  if (&Source == this) {
    // Writing from its own buffer while that buffer grows could read moved memory, so a copy is
    // taken first.
    const TkstBytes copy = Source.FBytes;
    Write(copy);
  } else {
    Write(Source.FBytes);
  }
}

}  // namespace kst
