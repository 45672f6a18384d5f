#pragma once
// Helpers for the console front-end tests: an output sink that records lines
// from many threads and lets a test wait for them (every wait bounded).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "program/kstCommand.h"

namespace kst::test {

inline constexpr auto kProgramWait = std::chrono::seconds(20);

class TOutputLines {
 public:
  TkstOutputSink Sink() {
    return [this](const std::string& Line) {
      {
        std::lock_guard<std::mutex> guard(FLock);
        FItems.push_back(Line);
      }
      FChanged.notify_all();
    };
  }

  std::vector<std::string> Items() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FItems;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FItems.size();
  }

  // Waits for a line at index From or later that Match accepts; returns its
  // index, or -1 when none came in time.
  long WaitMatch(const std::function<bool(const std::string&)>& Match, size_t From = 0) const {
    std::unique_lock<std::mutex> guard(FLock);
    long found = -1;
    FChanged.wait_for(guard, kProgramWait, [&] {
      for (size_t i = From; i < FItems.size(); ++i)
        if (Match(FItems[i])) {
          found = static_cast<long>(i);
          return true;
        }
      return false;
    });
    return found;
  }
  long WaitLine(const std::string& Line, size_t From = 0) const {
    return WaitMatch([&](const std::string& Item) { return Item == Line; }, From);
  }
  // The first line at From or later that starts with Prefix (empty when none
  // came in time).
  std::string WaitPrefix(const std::string& Prefix, size_t From = 0) const {
    const long index =
        WaitMatch([&](const std::string& Item) { return Item.rfind(Prefix, 0) == 0; }, From);
    return index < 0 ? std::string() : Items()[static_cast<size_t>(index)];
  }
  // Waits until at least Count lines are there.
  bool WaitCount(size_t Count) const {
    std::unique_lock<std::mutex> guard(FLock);
    return FChanged.wait_for(guard, kProgramWait, [&] { return FItems.size() >= Count; });
  }

 private:
  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  std::vector<std::string> FItems;
};

// 32 upper-case hexadecimal characters.
inline bool IsGuidText(const std::string& Text) {
  if (Text.size() != 32) return false;
  for (char c : Text)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace kst::test
