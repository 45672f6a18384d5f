#pragma once
// Locks and lock-protected lists used by every other layer.
//
// Lock order across the library: registry (context list) lock, then a
// connection's FCS, then queue/cache/channel locks, then the log-file lock.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/kstBase_Exceptions.h"

namespace kst {

// Recursive lock: the owning thread may enter again and must leave as often.
// Offers lock/unlock/try_lock so std::lock_guard and std::unique_lock work.
class TkstCriticalSection {
 public:
  TkstCriticalSection() = default;
  TkstCriticalSection(const TkstCriticalSection&) = delete;
  TkstCriticalSection& operator=(const TkstCriticalSection&) = delete;

  void Acquire() { FSection.lock(); }
  void Release() { FSection.unlock(); }
  bool TryAcquire() { return FSection.try_lock(); }

  void lock() { Acquire(); }
  void unlock() { Release(); }
  bool try_lock() { return TryAcquire(); }

 private:
  std::recursive_mutex FSection;
};

using TkstLock = std::lock_guard<TkstCriticalSection>;

enum class TDuplicates : uint8_t { dupIgnore, dupAccept, dupError };
enum class TListDirection : uint8_t { FromBeginning, FromEnd };

inline constexpr char kListDuplicates[] = "List does not allow duplicates ($0%llx)";
inline constexpr char kListIndexError[] = "List index out of bounds (%d)";

// A list guarded by one recursive lock. T is a pointer-like item (raw pointer or
// shared_ptr); items are not owned unless a subclass says so. LockList gives the
// inner vector for iteration and must be paired with UnlockList (or use
// TkstThreadListGuard).
template <class T>
class TkstThreadList {
 public:
  using TList = std::vector<T>;

  TkstThreadList() = default;
  virtual ~TkstThreadList() {
    // Wait for a holder that is still iterating.
    TkstLock guard(FLock);
  }
  TkstThreadList(const TkstThreadList&) = delete;
  TkstThreadList& operator=(const TkstThreadList&) = delete;

  TList& LockList() {
    FLock.Acquire();
    return FList;
  }
  void UnlockList() { FLock.Release(); }

  TDuplicates Duplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates Value) { FDuplicates = Value; }

  void Add(const T& Item) {
    TkstLock guard(FLock);
    if (FDuplicates == TDuplicates::dupAccept ||
        std::find(FList.begin(), FList.end(), Item) == FList.end()) {
      FList.push_back(Item);
    } else if (FDuplicates == TDuplicates::dupError) {
      char text[64];
      std::snprintf(text, sizeof text, kListDuplicates,
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(AddressOf(Item))));
      throw TkstListError(text);
    }
  }
  void AddKey(const T& Item) { Add(Item); }

  void Delete(int Index) {
    TkstLock guard(FLock);
    if (Index < 0 || static_cast<size_t>(Index) >= FList.size()) {
      char text[64];
      std::snprintf(text, sizeof text, kListIndexError, Index);
      throw TkstListError(text);
    }
    FList.erase(FList.begin() + Index);
  }
  void DeleteKey(int Index) { Delete(Index); }

  void Remove(const T& Item) { RemoveItem(Item, TListDirection::FromBeginning); }
  void RemoveItem(const T& Item, TListDirection Direction) {
    TkstLock guard(FLock);
    if (Direction == TListDirection::FromBeginning) {
      auto it = std::find(FList.begin(), FList.end(), Item);
      if (it != FList.end()) FList.erase(it);
    } else {
      auto it = std::find(FList.rbegin(), FList.rend(), Item);
      if (it != FList.rend()) FList.erase(std::next(it).base());
    }
  }

  virtual void Clear() {
    TkstLock guard(FLock);
    FList.clear();
  }

  size_t Count() {
    TkstLock guard(FLock);
    return FList.size();
  }
  bool Contains(const T& Item) {
    TkstLock guard(FLock);
    return std::find(FList.begin(), FList.end(), Item) != FList.end();
  }
  bool GetIsEmpty() { return Count() == 0; }

 protected:
  TkstCriticalSection& Lock() { return FLock; }
  TList& Items() { return FList; }

 private:
  template <class U>
  static const void* AddressOf(U* p) {
    return p;
  }
  template <class U>
  static const void* AddressOf(const std::shared_ptr<U>& p) {
    return p.get();
  }

  TList FList;
  TkstCriticalSection FLock;
  TDuplicates FDuplicates = TDuplicates::dupIgnore;
};

// Holds a thread list's lock for one scope and gives its items.
template <class T>
class TkstThreadListGuard {
 public:
  explicit TkstThreadListGuard(TkstThreadList<T>& List) : FList(List), FItems(List.LockList()) {}
  ~TkstThreadListGuard() { FList.UnlockList(); }
  TkstThreadListGuard(const TkstThreadListGuard&) = delete;
  TkstThreadListGuard& operator=(const TkstThreadListGuard&) = delete;
  typename TkstThreadList<T>::TList& Items() { return FItems; }

 private:
  TkstThreadList<T>& FList;
  typename TkstThreadList<T>::TList& FItems;
};

}  // namespace kst
