/*
 * Keeps cookie sessions for the HTTP server in a lock-guarded list, and runs a background thread
 * that removes idle ones. Each session gets a random 15-character id and remembers its client's
 * address and the steady-clock millisecond of its last use. GetSession refreshes that stamp on
 * every lookup. PurgeStaleSessions compares it with the list's timeout. Removed sessions are
 * collected under the lock, and the end handler is then called on them one by one once the lock is
 * released.
 */
#include "http/kstHTTP_Session.h"

#include <algorithm>
#include <random>

namespace kst {

namespace {
// Steady-clock milliseconds are unaffected by wall-clock changes, so only differences between two
// readings mean anything.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string RandomSessionID() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device source;  // the kernel's random source
  // sizeof counts the terminating NUL, so 37 - 2 = 35 gives indices 0..35 over the 36 characters.
  std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof kChars) - 2);
  std::string id(kHTTPSessionIDLength, 'A');
  for (auto& c : id) c = kChars[pick(source)];
  return id;
}
}  // namespace

TkstHTTPSession::TkstHTTPSession(std::string SessionID, std::string RemoteHost)
    : FSessionID(std::move(SessionID)),
      FRemoteHost(std::move(RemoteHost)),
      FLastTimeStamp(NowMs()) {}

std::chrono::steady_clock::time_point TkstHTTPSession::LastTimeStamp() const {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(FLastTimeStamp.load()));
}

void TkstHTTPSession::Touch() { FLastTimeStamp.store(NowMs()); }

bool TkstHTTPSession::IsSessionStale(int64_t TimeoutMs) const {
  // Strict comparison: with a stamp of 1000 and a timeout of 500, the session is not stale at 1500
  // and is stale at 1501. With the list's default timeout of 0, a session is stale once a
  // millisecond has passed.
  return NowMs() - FLastTimeStamp.load() > TimeoutMs;
}

TkstHTTPSessionPtr TkstHTTPSessionList::CreateSession(const std::string& RemoteIP) {
  TkstLock guard(FLock);
  // A new random id is drawn until Add accepts it, so a collision with a listed id only costs
  // another try.
  for (;;) {
    auto session = std::make_shared<TkstHTTPSession>(RandomSessionID(), RemoteIP);
    if (Add(session)) return session;
  }
}

bool TkstHTTPSessionList::Add(const TkstHTTPSessionPtr& Session) {
  if (!Session) return false;
  TkstLock guard(FLock);
  for (const auto& s : FSessions) {
    if (s->SessionID() == Session->SessionID()) return false;
  }
  FSessions.push_back(Session);
  return true;
}

TkstHTTPSessionPtr TkstHTTPSessionList::GetSession(const std::string& SessionID,
                                                   const std::string& RemoteIP) {
  TkstLock guard(FLock);
  for (const auto& s : FSessions) {
    // Both the id and the address must match, so an id presented from another IP yields null.
    // Touch makes the lookup count as activity.
    if (s->SessionID() == SessionID && s->RemoteHost() == RemoteIP) {
      s->Touch();
      return s;
    }
  }
  return nullptr;
}

bool TkstHTTPSessionList::Remove(const TkstHTTPSessionPtr& Session) {
  {
    TkstLock guard(FLock);
    // Sessions are matched by pointer identity, not by id.
    const auto it = std::find(FSessions.begin(), FSessions.end(), Session);
    if (it == FSessions.end()) return false;
    FSessions.erase(it);
  }
  EndSessions({Session});
  return true;
}

void TkstHTTPSessionList::PurgeStaleSessions(bool PurgeAll) {
  std::vector<TkstHTTPSessionPtr> ended;
  {
    TkstLock guard(FLock);
    // The timeout is read once, so every session in this round is judged against the same value.
    const int64_t timeout = FSessionTimeout.load();
    // Survivors are moved to the front in their original order, and the tail holds the sessions to
    // end.
    auto keep = std::stable_partition(FSessions.begin(), FSessions.end(), [&](const auto& s) {
      return !PurgeAll && !s->IsSessionStale(timeout);
    });
    ended.assign(keep, FSessions.end());
    FSessions.erase(keep, FSessions.end());
  }
  EndSessions(ended);
}

size_t TkstHTTPSessionList::Count() {
  TkstLock guard(FLock);
  return FSessions.size();
}

void TkstHTTPSessionList::EndSessions(const std::vector<TkstHTTPSessionPtr>& Ended) {
  // Without a handler, removed sessions are simply dropped.
  if (!FOnSessionEnd) return;
  for (const auto& s : Ended) FOnSessionEnd(s);
}

TkstHTTPSessionCleaner::TkstHTTPSessionCleaner(TkstHTTPSessionList& List, int IntervalMs)
    : FList(List), FIntervalMs(IntervalMs > 0 ? IntervalMs : 1000) {
  // FThread is the last member, so the list, interval, mutex and flag are all initialised before
  // Run starts.
  FThread = std::thread([this] { Run(); });
}

TkstHTTPSessionCleaner::~TkstHTTPSessionCleaner() { Stop(); }

void TkstHTTPSessionCleaner::Stop() {
  {
    std::lock_guard<std::mutex> guard(FMutex);
    // The flag is set under FMutex so the wait predicate in Run cannot miss it between its check
    // and going to sleep.
    FStopping = true;
  }
  FWake.notify_all();
  // The joinable check makes a second Stop, such as the destructor's after an explicit call, skip
  // the join.
  if (FThread.joinable()) FThread.join();
}

void TkstHTTPSessionCleaner::Run() {
  std::unique_lock<std::mutex> lock(FMutex);
  while (
      !FWake.wait_for(lock, std::chrono::milliseconds(FIntervalMs), [this] { return FStopping; })) {
    // The mutex is released during the purge so Stop can set the flag meanwhile; Stop then waits
    // in join for this round to finish.
    lock.unlock();
    // A failing end handler must not take the cleaner down with it.
    try {
      FList.PurgeStaleSessions();
    } catch (...) {
    }
    lock.lock();
  }
}

}  // namespace kst
