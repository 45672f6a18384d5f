/*
 * Implements the GUID cache and the channel registry as lists of shared items. Each list has a
 * hash index from ID to list positions, and AddLocked and RemoveLocked keep the two in step under
 * the container's lock. Public methods take the lock, call those helpers and return; where they
 * remove items, they park them in a local declared before the lock guard, so the item's destructor
 * runs after the lock is released. TkstCacheQueueList routes an ID to a group by its prefix, and
 * each group answers a lookup from its FIFO cache before its authoritative queue.
 * TkstQueueNameList hands out channels by name and walks copies of its channel list, so it holds
 * its own lock only while copying.
 */
#include "queues/kstWebSocket_Classes_Queues.h"

#include <algorithm>
#include <iterator>

#include "base/kstDelimitedStringList.h"

namespace kst {

// A null connection leaves the item with an empty ID, so the item is indexed under the empty
// string.
void TkstQueueItemConnection::SetConnection(TkstConnectionRef Value) {
  FConnection = std::move(Value);
  FID = FConnection ? FConnection->GetGuid() : std::string();
}

// The subscription's ID is the connection's GUID and its queue name is the channel, so one
// connection can hold one item in each channel.
TkstQueueItemChannel::TkstQueueItemChannel(TkstConnectionRef Connection, std::string Channel) {
  SetConnection(std::move(Connection));
  FQueue = std::move(Channel);
}

void TkstQueueItemChannel::SetConnection(TkstConnectionRef Value) {
  FConnection = std::move(Value);
  FID = FConnection ? FConnection->GetGuid() : std::string();
}

// ---------------------------------------------------------------------------
// TkstQueueBase

void TkstQueueBase::AddLocked(TkstQueueItemRef Item) {
  // The ID is read before Item is moved from. std::list iterators stay valid while other nodes are
  // added or removed, which is what lets FIndex store them. Positions for an ID are appended, so
  // front() is always the oldest.
  const std::string id = Item->GetID();
  FItems.push_back(std::move(Item));
  FIndex[id].push_back(std::prev(FItems.end()));
}

TkstQueueItemRef TkstQueueBase::RemoveLocked(TItems::iterator Position) {
  TkstQueueItemRef item = *Position;
  // The entry is found by the item's current GetID(). A key whose last position goes is erased, so
  // Contains and AddItemOnce see no empty entries.
  auto found = FIndex.find(item->GetID());
  if (found != FIndex.end()) {
    auto& positions = found->second;
    positions.erase(std::find(positions.begin(), positions.end(), Position));
    if (positions.empty()) FIndex.erase(found);
  }
  FItems.erase(Position);
  // The item is handed back so the caller can let it go after releasing the lock.
  return item;
}

TkstQueueItemRef TkstQueueBase::FirstLocked(const std::string& ID) {
  auto found = FIndex.find(ID);
  // Among equal IDs, the front position is the earliest added that is still present.
  return found == FIndex.end() ? nullptr : *found->second.front();
}

void TkstQueueBase::AddItem(TkstQueueItemRef Item) {
  if (!Item) return;
  TkstLock guard(FLock);
  AddLocked(std::move(Item));
}

bool TkstQueueBase::DeleteItem(const std::string& ID) {
  TkstQueueItemRef removed;  // released after the lock
  TkstLock guard(FLock);
  auto found = FIndex.find(ID);
  if (found == FIndex.end()) return false;
  removed = RemoveLocked(found->second.front());
  return true;
}

bool TkstQueueBase::DeleteItem(size_t Index) {
  TkstQueueItemRef removed;
  TkstLock guard(FLock);
  if (Index >= FItems.size()) return false;
  // Reaching Index walks the list from the start, so the cost grows with the position.
  removed = RemoveLocked(std::next(FItems.begin(), static_cast<ptrdiff_t>(Index)));
  return true;
}

bool TkstQueueBase::AddItemOnce(TkstQueueItemRef Item) {
  if (!Item) return false;
  TkstLock guard(FLock);
  // The check and the insert share one hold of the lock, so two racing calls with the same ID add
  // only one item.
  if (FIndex.count(Item->GetID())) return false;
  AddLocked(std::move(Item));
  return true;
}

TkstQueueItemRef TkstQueueBase::GetItem(const std::string& ID) {
  TkstLock guard(FLock);
  return FirstLocked(ID);
}

TkstQueueItemRef TkstQueueBase::GetItemByIndex(size_t Index) {
  TkstLock guard(FLock);
  if (Index >= FItems.size()) return nullptr;
  return *std::next(FItems.begin(), static_cast<ptrdiff_t>(Index));
}

bool TkstQueueBase::Contains(const std::string& ID) {
  TkstLock guard(FLock);
  return FIndex.count(ID) != 0;
}

size_t TkstQueueBase::GetCount() {
  TkstLock guard(FLock);
  return FItems.size();
}

void TkstQueueBase::Clear() {
  // The items move into a local made before the guard, so their destructors run after the lock is
  // released.
  TItems removed;
  TkstLock guard(FLock);
  FIndex.clear();
  removed.swap(FItems);
}

std::vector<TkstQueueItemRef> TkstQueueBase::Snapshot() {
  TkstLock guard(FLock);
  // The vector holds its own references, so its items stay alive after later removals from the
  // queue.
  return {FItems.begin(), FItems.end()};
}

void TkstQueue::SortByOrder(bool Ascending) {
  TkstLock guard(FLock);
  // Stable, so equal orders keep their relative position. The first-added
  // rule for equal IDs follows list order, so the index is rebuilt.
  FItems.sort([Ascending](const TkstQueueItemRef& A, const TkstQueueItemRef& B) {
    return Ascending ? A->GetOrder() < B->GetOrder() : A->GetOrder() > B->GetOrder();
  });
  // For example, items A (ID x, order 5) and B (ID x, order 1) sorted ascending put B first, so
  // GetItem("x") then returns B.
  FIndex.clear();
  for (auto it = FItems.begin(); it != FItems.end(); ++it) FIndex[(*it)->GetID()].push_back(it);
}

void TkstFIFOQueue::AddItem(TkstQueueItemRef Item) {
  if (!Item) return;
  TkstQueueItemRef evicted;
  TkstLock guard(FLock);
  // A bound of zero or below means no bound. At the bound the oldest item is evicted before the
  // append, so a queue limited to 3 holding A,B,C becomes B,C,D on adding D.
  if (FMaxItems > 0 && FItems.size() >= static_cast<size_t>(FMaxItems))
    evicted = RemoveLocked(FItems.begin());
  AddLocked(std::move(Item));
}

void TkstFIFOQueue::SetMaxItems(int Value) {
  // A new bound is not applied to items already held; only later adds evict, one item each.
  TkstLock guard(FLock);
  FMaxItems = Value;
}

// ---------------------------------------------------------------------------
// TkstCacheQueue

TkstCacheQueue::TkstCacheQueue(std::string Name, int CacheSize)
    : FQueueName(std::move(Name)), FCacheSize(CacheSize), FCache(CacheSize) {}

TkstQueueItemRef TkstCacheQueue::GetItem(const std::string& ID) {
  // With no cache, every lookup goes straight to the queue.
  if (FCacheSize <= 0) return FQueue.GetItem(ID);
  if (auto cached = FCache.GetItem(ID)) return cached;
  // On a miss the queue's item is added to the FIFO cache, whose bound of CacheSize evicts the
  // oldest cached entry.
  auto item = FQueue.GetItem(ID);
  if (item) FCache.AddItem(item);
  return item;
}

bool TkstCacheQueue::DeleteItem(const std::string& ID) {
  // The cache entry goes first, so once both steps finish a later GetItem cannot return the
  // deleted item from the cache.
  if (FCacheSize > 0) FCache.DeleteItem(ID);
  return FQueue.DeleteItem(ID);
}

void TkstCacheQueue::Clear() {
  FCache.Clear();
  FQueue.Clear();
}

std::vector<std::string> TkstCacheQueue::CachedIDs() {
  std::vector<std::string> ids;
  for (const auto& item : FCache.Snapshot()) ids.push_back(item->GetID());
  return ids;
}

// ---------------------------------------------------------------------------
// TkstCacheQueueList

std::string TkstCacheQueueList::GroupKey(const std::string& ID) const {
  // A level of zero or below puts every ID in one group with an empty key. An ID shorter than the
  // level is its own key, so with level 2 "7" maps to "7" and "7f3a" maps to "7f".
  if (FGroupLevel <= 0) return std::string();
  return ID.substr(0, static_cast<size_t>(FGroupLevel));
}

std::shared_ptr<TkstCacheQueue> TkstCacheQueueList::GetGroup(const std::string& ID) {
  const std::string key = GroupKey(ID);
  TkstLock guard(FLock);
  auto found = FByKey.find(key);
  if (found != FByKey.end()) return found->second;
  // A missing group is created with the list's CacheSize and is never removed, so GetItem and
  // DeleteItem on an unknown prefix also add a group.
  auto group = std::make_shared<TkstCacheQueue>(key, FCacheSize);
  FGroups.push_back(group);
  FByKey.emplace(key, group);
  return group;
}

void TkstCacheQueueList::AddItem(TkstQueueItemRef Item) {
  if (!Item) return;
  GetGroup(Item->GetID())->AddItem(std::move(Item));
}

TkstQueueItemRef TkstCacheQueueList::GetItem(const std::string& ID) {
  return GetGroup(ID)->GetItem(ID);
}

bool TkstCacheQueueList::DeleteItem(const std::string& ID) { return GetGroup(ID)->DeleteItem(ID); }

size_t TkstCacheQueueList::GetCount() {
  std::vector<std::shared_ptr<TkstCacheQueue>> groups;
  {
    TkstLock guard(FLock);
    // The group list is copied so that each group is counted without the list's lock held; the
    // total is therefore not one atomic reading.
    groups = FGroups;
  }
  size_t count = 0;
  for (const auto& group : groups) count += group->GetCount();
  return count;
}

void TkstCacheQueueList::Clear() {
  TkstLock guard(FLock);
  // Groups are emptied but kept, so GroupCount does not change.
  for (const auto& group : FGroups) group->Clear();
}

size_t TkstCacheQueueList::GroupCount() {
  TkstLock guard(FLock);
  return FGroups.size();
}

void TkstCacheQueueListConnections::AddConnection(const TkstConnectionRef& Connection) {
  // A null connection is ignored; the new item's ID is the connection's GUID.
  if (Connection) AddItem(std::make_shared<TkstQueueItemConnection>(Connection));
}

TkstConnectionRef TkstCacheQueueListConnections::GetConnection(const std::string& Guid) {
  // Null both when no item has this GUID and when the item found is not a connection item.
  auto item = std::dynamic_pointer_cast<TkstQueueItemConnection>(GetItem(Guid));
  return item ? item->Connection() : nullptr;
}

// ---------------------------------------------------------------------------
// Channels

std::shared_ptr<TkstQueueNameBase> TkstQueueNameList::GetQueueByName(const std::string& Name) {
  TkstLock guard(FLock);
  auto found = FByName.find(Name);
  if (found != FByName.end()) return found->second;
  // Channels are created on the first lookup by any caller and kept in creation order.
  auto channel = std::make_shared<TkstQueueNameBase>(Name);
  FChannels.push_back(channel);
  FByName.emplace(Name, channel);
  return channel;
}

bool TkstQueueNameList::AddItem(const std::shared_ptr<TkstQueueItemChannel>& Item) {
  if (!Item) return false;
  auto channel = GetQueueByName(Item->Queue());
  // A second subscription with the same connection GUID to one channel is refused.
  return channel->AddItemOnce(Item);
}

std::vector<std::shared_ptr<TkstQueueNameBase>> TkstQueueNameList::Channels() {
  TkstLock guard(FLock);
  return FChannels;
}

void TkstQueueNameList::DeleteItem(const std::string& ID) {
  auto channels = Channels();
  // Removes only the first item with this ID in each channel, visiting channels from the last made
  // to the first.
  for (auto it = channels.rbegin(); it != channels.rend(); ++it) (*it)->DeleteItem(ID);
}

bool TkstQueueNameList::DeleteItem(const std::string& Name, const std::string& ID) {
  std::shared_ptr<TkstQueueNameBase> channel;
  {
    TkstLock guard(FLock);
    auto found = FByName.find(Name);
    if (found == FByName.end()) return false;
    channel = found->second;
  }
  // Returns true once the channel exists, whether or not it held ID.
  channel->DeleteItem(ID);
  return true;
}

size_t TkstQueueNameList::GetCount() {
  size_t count = 0;
  for (const auto& channel : Channels()) count += channel->GetCount();
  return count;
}

std::string TkstQueueNameList::GetQueuesDelimitedText() {
  TkstDelimitedStringList names;
  auto channels = Channels();
  for (auto it = channels.rbegin(); it != channels.rend(); ++it) names.Add((*it)->QueueName());
  return names.DelimitedText();
}

size_t TkstQueueNameList::ChannelCount() {
  TkstLock guard(FLock);
  return FChannels.size();
}

void TkstQueueListChannels::GetChannels(const std::string& ID,
                                        std::vector<TkstQueueItemRef>& List) {
  auto channels = Channels();
  for (auto it = channels.rbegin(); it != channels.rend(); ++it)
    if (auto item = (*it)->GetItem(ID)) List.push_back(std::move(item));
}

void TkstQueueListChannels::GetConnections(const std::string& Channel,
                                           std::vector<TkstConnectionRef>& List) {
  const auto items = GetQueueByName(Channel)->Snapshot();
  for (auto it = items.rbegin(); it != items.rend(); ++it)
    if (auto item = std::dynamic_pointer_cast<TkstQueueItemChannel>(*it);
        item && item->Connection())
      List.push_back(item->Connection());
}

}  // namespace kst
