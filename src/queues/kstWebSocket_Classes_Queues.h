#pragma once
// Indexes over a server's live connections: a cache that finds a connection
// by GUID without walking every context, and a channel registry that records
// which connections joined which named channels.
//
// Every container guards its own items with its own lock. The group list and
// each group, the channel list and each channel have separate locks: a lookup
// takes the outer lock only to find the group or channel, then the inner one.
// These are leaf locks: no container calls out while holding one, so they may
// be taken under the registry lock and a connection's FCS.
//
// Items are shared: a container drops its reference when it removes an item,
// and a caller that still holds one keeps it valid. Lookups by ID use a hash
// index next to the ordered list, so finding a GUID does not depend on how
// many connections a group holds; the order of the list stays observable
// (index access, FIFO eviction, channel results from last to first).

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/kstSocket_Classes.h"
#include "base/kstWebSocket_Classes_SyncObjs.h"

namespace kst {

using TkstConnectionRef = std::shared_ptr<TkstSocketConnection_Base>;

class TkstQueueItemBase {
 public:
  TkstQueueItemBase() = default;
  explicit TkstQueueItemBase(std::string ID) : FID(std::move(ID)) {}
  virtual ~TkstQueueItemBase() = default;
  TkstQueueItemBase(const TkstQueueItemBase&) = delete;
  TkstQueueItemBase& operator=(const TkstQueueItemBase&) = delete;

  virtual int64_t GetOrder() const { return FOrder; }
  virtual std::string GetID() const { return FID; }
  void SetOrder(int64_t Value) { FOrder = Value; }
  void SetID(std::string Value) { FID = std::move(Value); }

 protected:
  int64_t FOrder = 0;
  std::string FID;
};

class TkstQueueNameItemBase : public TkstQueueItemBase {
 public:
  using TkstQueueItemBase::TkstQueueItemBase;
  const std::string& Queue() const { return FQueue; }
  void SetQueue(std::string Value) { FQueue = std::move(Value); }

 protected:
  std::string FQueue;
};

// A connection in the GUID cache; its ID is the connection's GUID.
class TkstQueueItemConnection : public TkstQueueItemBase {
 public:
  explicit TkstQueueItemConnection(TkstConnectionRef Connection) {
    SetConnection(std::move(Connection));
  }
  const TkstConnectionRef& Connection() const { return FConnection; }
  void SetConnection(TkstConnectionRef Value);

 private:
  TkstConnectionRef FConnection;
};

// A connection's subscription to one channel.
class TkstQueueItemChannel : public TkstQueueNameItemBase {
 public:
  TkstQueueItemChannel(TkstConnectionRef Connection, std::string Channel);
  const TkstConnectionRef& Connection() const { return FConnection; }
  void SetConnection(TkstConnectionRef Value);

 private:
  TkstConnectionRef FConnection;
};

using TkstQueueItemRef = std::shared_ptr<TkstQueueItemBase>;

// An ordered list of items, found by ID (exact, case-sensitive; the first
// added wins among equal IDs) or by position.
class TkstQueueBase {
 public:
  TkstQueueBase() = default;
  virtual ~TkstQueueBase() = default;
  TkstQueueBase(const TkstQueueBase&) = delete;
  TkstQueueBase& operator=(const TkstQueueBase&) = delete;

  // Appends; no duplicate check.
  virtual void AddItem(TkstQueueItemRef Item);
  // Appends unless an item with the same ID is there; check and add are one
  // step under the lock. True when added.
  bool AddItemOnce(TkstQueueItemRef Item);
  // Removes the first item with this ID; true when one was removed.
  bool DeleteItem(const std::string& ID);
  bool DeleteItem(size_t Index);
  TkstQueueItemRef GetItem(const std::string& ID);
  TkstQueueItemRef GetItemByIndex(size_t Index);
  bool Contains(const std::string& ID);
  size_t GetCount();
  virtual void Clear();
  // Every item, first to last, copied under the lock.
  std::vector<TkstQueueItemRef> Snapshot();

 protected:
  using TItems = std::list<TkstQueueItemRef>;
  // Callers hold FLock.
  void AddLocked(TkstQueueItemRef Item);
  TkstQueueItemRef RemoveLocked(TItems::iterator Position);
  TkstQueueItemRef FirstLocked(const std::string& ID);

  TkstCriticalSection FLock;
  TItems FItems;
  // ID -> positions in FItems, oldest first.
  std::unordered_map<std::string, std::vector<TItems::iterator>> FIndex;
};

class TkstQueue : public TkstQueueBase {
 public:
  void SortByOrder(bool Ascending);
};

// A queue with an optional bound: when full, adding drops the oldest item.
class TkstFIFOQueue : public TkstQueueBase {
 public:
  explicit TkstFIFOQueue(int MaxItems = 0) : FMaxItems(MaxItems) {}
  void AddItem(TkstQueueItemRef Item) override;
  int MaxItems() const { return FMaxItems; }
  void SetMaxItems(int Value);

 private:
  int FMaxItems;
};

// One channel's subscribers.
class TkstQueueNameBase : public TkstQueueBase {
 public:
  explicit TkstQueueNameBase(std::string Name) : FQueueName(std::move(Name)) {}
  const std::string& QueueName() const { return FQueueName; }

 private:
  const std::string FQueueName;
};

// One group of the GUID cache: the authoritative queue plus a small FIFO of
// recently found items.
class TkstCacheQueue {
 public:
  TkstCacheQueue(std::string Name, int CacheSize);
  const std::string& QueueName() const { return FQueueName; }
  int CacheSize() const { return FCacheSize; }

  void AddItem(TkstQueueItemRef Item) { FQueue.AddItem(std::move(Item)); }
  TkstQueueItemRef GetItem(const std::string& ID);
  bool DeleteItem(const std::string& ID);
  TkstQueueItemRef GetItemByIndex(size_t Index) { return FQueue.GetItemByIndex(Index); }
  size_t GetCount() { return FQueue.GetCount(); }
  void Clear();
  // The IDs held in the cache, oldest first (tests, diagnostics).
  std::vector<std::string> CachedIDs();

 private:
  const std::string FQueueName;
  const int FCacheSize;
  TkstFIFOQueue FCache;
  TkstQueue FQueue;
};

// Groups items by the first GroupLevel characters of their ID; each group is
// a TkstCacheQueue with CacheSize.
class TkstCacheQueueList {
 public:
  TkstCacheQueueList(int CacheSize = 0, int GroupLevel = 1)
      : FCacheSize(CacheSize), FGroupLevel(GroupLevel) {}
  virtual ~TkstCacheQueueList() = default;
  TkstCacheQueueList(const TkstCacheQueueList&) = delete;
  TkstCacheQueueList& operator=(const TkstCacheQueueList&) = delete;

  int CacheSize() const { return FCacheSize; }
  int GroupLevel() const { return FGroupLevel; }
  std::string GroupKey(const std::string& ID) const;

  void AddItem(TkstQueueItemRef Item);
  TkstQueueItemRef GetItem(const std::string& ID);
  bool DeleteItem(const std::string& ID);
  size_t GetCount();
  void Clear();
  // The group of an ID, created when missing.
  std::shared_ptr<TkstCacheQueue> GetGroup(const std::string& ID);
  size_t GroupCount();

 private:
  const int FCacheSize;
  const int FGroupLevel;
  TkstCriticalSection FLock;
  std::vector<std::shared_ptr<TkstCacheQueue>> FGroups;  // creation order
  std::unordered_map<std::string, std::shared_ptr<TkstCacheQueue>> FByKey;
};

class TkstCacheQueueListConnections : public TkstCacheQueueList {
 public:
  using TkstCacheQueueList::TkstCacheQueueList;
  // Registers a connection under its GUID.
  void AddConnection(const TkstConnectionRef& Connection);
  TkstConnectionRef GetConnection(const std::string& Guid);
};

// The channel registry: one TkstQueueNameBase per channel name. A lookup by
// name creates a missing channel; channels stay until the registry goes.
class TkstQueueNameList {
 public:
  TkstQueueNameList() = default;
  virtual ~TkstQueueNameList() = default;
  TkstQueueNameList(const TkstQueueNameList&) = delete;
  TkstQueueNameList& operator=(const TkstQueueNameList&) = delete;

  std::shared_ptr<TkstQueueNameBase> GetQueueByName(const std::string& Name);
  // Adds Item to the channel Item.Queue() unless that channel already holds
  // its ID; true when added.
  bool AddItem(const std::shared_ptr<TkstQueueItemChannel>& Item);
  // Removes ID from every channel.
  void DeleteItem(const std::string& ID);
  // Removes ID from the channel Name; false when there is no such channel.
  bool DeleteItem(const std::string& Name, const std::string& ID);
  size_t GetCount();
  // Channel names from the last made to the first, comma-delimited.
  std::string GetQueuesDelimitedText();
  size_t ChannelCount();

 protected:
  // Every channel, first made to last, copied under the lock.
  std::vector<std::shared_ptr<TkstQueueNameBase>> Channels();

 private:
  TkstCriticalSection FLock;
  std::vector<std::shared_ptr<TkstQueueNameBase>> FChannels;
  std::unordered_map<std::string, std::shared_ptr<TkstQueueNameBase>> FByName;
};

class TkstQueueListChannels : public TkstQueueNameList {
 public:
  // For every channel, last to first, the item with ID when it holds one.
  void GetChannels(const std::string& ID, std::vector<TkstQueueItemRef>& List);
  // The connections subscribed to Channel, last subscribed first (the channel
  // is created when missing).
  void GetConnections(const std::string& Channel, std::vector<TkstConnectionRef>& List);
};

}  // namespace kst
