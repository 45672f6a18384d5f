#pragma once
// The heartbeat's time-out rule. The timers themselves (heartbeat, time-out
// check, watchdog and its monitor) are TkstWSServer_Base's, implemented in
// kstWebSocket_ServerSupervision.cpp.

#include "protocol/kstWebSocket_Classes.h"

namespace kst {

inline constexpr char kHeartBeatTimeoutExceeded[] = "HeartBeat Timeout exceeded.";

// Ping and pong times of one connection (the epoch: never).
struct TkstHeartBeatTimes {
  TkstDateTime FirstPing{};  // first ping still unanswered
  TkstDateTime LastPing{};
  TkstDateTime LastPong{};
};

enum TkstHeartBeatVerdict { hbvWaiting, hbvAnswered, hbvTimedOut };

// Judges a connection at a time-out tick (Interval and Timeout in seconds,
// Timeout >= 1): answered when its last ping and last pong lie less than
// Timeout apart; timed out when, with Interval >= Timeout, the last ping is
// Timeout old, or, with Timeout >= Interval, the first unanswered one is. A
// connection never pinged is waiting.
TkstHeartBeatVerdict JudgeHeartBeat(const TkstHeartBeatTimes& Times, TkstDateTime Now, int Interval,
                                    int Timeout);

}  // namespace kst
