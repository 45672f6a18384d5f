#pragma once
// Cookie-based HTTP sessions: the session record, the lock-protected list the
// HTTP server owns, and the cleaner thread that drops idle sessions.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kstWebSocket_Classes_SyncObjs.h"

namespace kst {

inline constexpr int kHTTPSessionIDLength = 15;

// One session. SessionID and RemoteHost are fixed at creation; LastTimeStamp
// is touched by connection threads and read by the cleaner, so it is atomic;
// Content belongs to the application and is guarded by Lock().
class TkstHTTPSession {
 public:
  TkstHTTPSession(std::string SessionID, std::string RemoteHost);
  TkstHTTPSession(const TkstHTTPSession&) = delete;
  TkstHTTPSession& operator=(const TkstHTTPSession&) = delete;

  const std::string& SessionID() const { return FSessionID; }
  const std::string& RemoteHost() const { return FRemoteHost; }
  std::chrono::steady_clock::time_point LastTimeStamp() const;
  void Touch();
  // Idle longer than TimeoutMs milliseconds.
  bool IsSessionStale(int64_t TimeoutMs) const;

  TkstCriticalSection& Lock() { return FLock; }
  std::vector<std::string>& Content() { return FContent; }  // hold Lock() while using

 private:
  const std::string FSessionID;
  const std::string FRemoteHost;
  std::atomic<int64_t> FLastTimeStamp;  // steady clock, milliseconds
  TkstCriticalSection FLock;
  std::vector<std::string> FContent;
};

using TkstHTTPSessionPtr = std::shared_ptr<TkstHTTPSession>;

// The server's sessions. Every operation takes the list's lock; the end
// handler runs after the lock is released, on the thread that removed the
// session (a connection thread or the cleaner).
class TkstHTTPSessionList {
 public:
  using TSessionEvent = std::function<void(const TkstHTTPSessionPtr&)>;

  TkstHTTPSessionList() = default;
  TkstHTTPSessionList(const TkstHTTPSessionList&) = delete;
  TkstHTTPSessionList& operator=(const TkstHTTPSessionList&) = delete;

  int64_t SessionTimeout() const { return FSessionTimeout.load(); }
  void SetSessionTimeout(int64_t Ms) { FSessionTimeout.store(Ms); }
  // Set while the server is inactive.
  void SetOnSessionEnd(TSessionEvent Handler) { FOnSessionEnd = std::move(Handler); }

  // A new session with an id unique within the list, added to it.
  TkstHTTPSessionPtr CreateSession(const std::string& RemoteIP);
  // Adds a session made elsewhere; false when its id is already taken.
  bool Add(const TkstHTTPSessionPtr& Session);
  // The session with this id created for this IP, refreshed; null otherwise.
  TkstHTTPSessionPtr GetSession(const std::string& SessionID, const std::string& RemoteIP);
  // Removes the session and raises the end handler; false when not listed.
  bool Remove(const TkstHTTPSessionPtr& Session);
  // Removes idle sessions (all of them with PurgeAll).
  void PurgeStaleSessions(bool PurgeAll = false);
  void Clear() { PurgeStaleSessions(true); }
  size_t Count();

 private:
  void EndSessions(const std::vector<TkstHTTPSessionPtr>& Ended);

  TkstCriticalSection FLock;
  std::vector<TkstHTTPSessionPtr> FSessions;  // guarded by FLock
  std::atomic<int64_t> FSessionTimeout{0};
  TSessionEvent FOnSessionEnd;
};

// Wakes every IntervalMs and purges stale sessions; sleeps on a condition
// variable between rounds, and Stop (or the destructor) wakes and joins it.
class TkstHTTPSessionCleaner {
 public:
  explicit TkstHTTPSessionCleaner(TkstHTTPSessionList& List, int IntervalMs = 1000);
  ~TkstHTTPSessionCleaner();
  TkstHTTPSessionCleaner(const TkstHTTPSessionCleaner&) = delete;
  TkstHTTPSessionCleaner& operator=(const TkstHTTPSessionCleaner&) = delete;

  void Stop();

 private:
  void Run();

  TkstHTTPSessionList& FList;
  const int FIntervalMs;
  std::mutex FMutex;
  std::condition_variable FWake;
  bool FStopping = false;  // guarded by FMutex
  std::thread FThread;
};

}  // namespace kst
