/*
 * Holds the locked and lazily made parts of the base connection: exception copies, the indexed
 * locks and the GUID.
 */
#include "base/kstSocket_Classes.h"

#include <cstdio>

#include "base/kstBase_Helpers.h"

namespace kst {

std::unique_ptr<TkstException> CopyException(const std::exception& E) {
  if (const auto* own = dynamic_cast<const TkstException*>(&E))
    return std::unique_ptr<TkstException>(own->Clone());
  return std::make_unique<TkstException>(E.what());
}

TkstCriticalSection& TkstSocketConnection_Base::CSIndexed(int Index) {
  if (Index < 0 || Index >= kCSCount) {
    char text[64];
    std::snprintf(text, sizeof text, kListIndexError, Index);
    throw TkstListError(text);
  }
  if (Index == 0) return FCSFirst;
  // call_once builds the five extra sections exactly once even when threads race; Index 3 maps to
  // FCSMore[2].
  std::call_once(FCSMoreMade,
                 [this] { FCSMore = std::make_unique<TkstCriticalSection[]>(kCSCount - 1); });
  return FCSMore[Index - 1];
}

std::string TkstSocketConnection_Base::GetGuid() {
  std::lock_guard<std::mutex> guard(FFieldsLock);
  // The GUID is made under FFieldsLock, so two first readers get the same value.
  if (FGuid.empty()) FGuid = NewGuid();
  return FGuid;
}

std::shared_ptr<const TkstException> TkstSocketConnection_Base::RawException() const {
  std::lock_guard<std::mutex> guard(FFieldsLock);
  return FRawException;
}

void TkstSocketConnection_Base::SetRawException(const std::exception* E) {
  if (!E) return;
  // The copy is made before locking, so Clone runs without FFieldsLock held.
  std::shared_ptr<const TkstException> copy = CopyException(*E);
  std::lock_guard<std::mutex> guard(FFieldsLock);
  FRawException = std::move(copy);
}

}  // namespace kst
