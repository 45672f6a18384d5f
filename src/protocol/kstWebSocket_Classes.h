#pragma once
// One WebSocket connection's protocol state: options, close code and reason,
// ping and pong times, pending pings, queued writes, channel subscriptions and
// the connection's events. The read and write engine that acts on this state
// is kstWebSocket_Connection; the public write operations here decide between
// sending at once and queueing, then hand over to that engine.
//
// Threads and locks
// - Options and flags are atomics: the owner sets them before the connection
//   runs, heartbeat and console threads read them (and reset FFirstPing).
// - Text fields other threads read (FCloseReason, FProtocol, FURL...) sit under
//   the base's FFieldsLock, a leaf lock never held while calling out.
// - FExtensions is guarded by FCS, the lock every frame is written under.
// - FChannels (the subscriptions) is guarded by FCS.
// - The three write queues and the pending-ping list each have their own lock.
// - The wait state's lock (leaf) guards the last pong and the waiters of
//   WriteAndWaitData; the reader signals its condition when a pong matches or
//   a text message arrives. The state is made by the first wait or pong.
// - Lock order: registry, then FCS, then queue and ping list locks; the wait
//   state's lock and FFieldsLock are leaves.
//
// Ownership: a connection is held by std::shared_ptr (runtime context,
// registry, deferred-free list); events borrow a raw pointer for one call.
// After raising an event, code re-checks Disconnected(): the handler may have
// closed the connection.
//
// Events are set by the owner before the connection runs and not changed
// while it does.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/kstBase_Types.h"
#include "base/kstMemoryStream.h"
#include "base/kstTCP_Classes.h"
#include "base/kstWebSocket_Classes_SyncObjs.h"
#include "protocol/kstWebSocket_Const.h"
#include "protocol/kstWebSocket_Extensions.h"
#include "protocol/kstWebSocket_Types.h"

namespace kst {

class TkstWSConnection;

// Date-times of pings and pongs; the epoch (a default-made value) means never.
using TkstDateTime = std::chrono::system_clock::time_point;
inline TkstDateTime NowDateTime() { return std::chrono::system_clock::now(); }

// Text a Server-Sent-Events connection gets in front of a ping's text.
inline constexpr char kSSEPingPrefix[] = "event: Ping\ndata: ";

// One sent ping awaiting its pong.
class TkstPing {
 public:
  TkstPing() = default;
  TkstPing(TkstDateTime Date, std::string Text) : FDate(Date), FText(std::move(Text)) {}
  TkstDateTime FDate{};
  std::string FText;
};

using TkstPingRef = std::shared_ptr<TkstPing>;

// Sent pings in the order they were sent. Ping (any thread) appends, the
// reader removes the one a pong answers.
class TkstThreadListQueuePings : public TkstThreadList<TkstPingRef> {
 public:
  enum class TMatch : uint8_t { pmEmpty, pmMatched, pmMismatch };

  TkstThreadListQueuePings() { SetDuplicates(TDuplicates::dupAccept); }
  // Under the list lock: pmEmpty when no ping is pending; otherwise removes the
  // first ping whose text equals Text exactly (pmMatched) or finds none
  // (pmMismatch).
  TMatch MatchPong(const std::string& Text);
};

// One queued write. The stream is a copy taken at queue time, so the caller
// may free or reuse its own at once.
class TkstQueueObject {
 public:
  int FSize = 0;
  TwsStreaming FStreaming = stmNone;
  std::string FText;
  TOpcode FOpCode = opNone;
  TkstMemoryStream FStream;
};

using TkstQueueObjectRef = std::shared_ptr<TkstQueueObject>;

// Queued writes of one level, in the order they were queued.
class TkstQueueList : public TkstThreadList<TkstQueueObjectRef> {
 public:
  TkstQueueList() { SetDuplicates(TDuplicates::dupAccept); }
  // Under the lock: every entry, leaving the list empty.
  std::vector<TkstQueueObjectRef> TakeAll();
};

// One message being assembled by the reader. The frame header state (length
// bytes, mask key and offset) lives in the frame reader; this holds what the
// message needs until it is delivered.
class TkstWSMsg {
 public:
  // Ends the message: opcode none, stream freed, flags and buffer cleared.
  void Clear();
  // The message payload (joined fragments, inflated), made on first use.
  TkstMemoryStream& Stream();
  bool HasStream() const { return FStream != nullptr; }
  void FreeStream() { FStream.reset(); }

  bool FContinuation = false;  // current frame is a continuation frame
  bool FFragmented = false;    // FIN of the current frame was clear
  TOpcode FOpCode = opNone;    // the message's opcode
  bool FCompressed = false;    // the message's first frame had RSV1
  TkstBytes FReadBuffer;       // raw TCP framing: bytes not yet delivered

 private:
  std::unique_ptr<TkstMemoryStream> FStream;
};

using TkstWSConnectionMessageEvent =
    std::function<void(TkstWSConnection* Connection, const std::string& Text)>;
using TkstWSConnectionBinaryEvent =
    std::function<void(TkstWSConnection* Connection, TkstMemoryStream& Data)>;
using TkstWSConnectionFragmentedEvent = std::function<void(
    TkstWSConnection* Connection, TkstMemoryStream& Data, TOpcode OpCode, bool Continuation)>;
using TkstWSConnectionUpdateEvent = std::function<void(TkstWSConnection* Connection, int Value)>;
using TkstWSConnectionHandshakeEvent =
    std::function<void(TkstWSConnection* Connection, std::vector<std::string>& Headers)>;
using TkstWSConnectionSubscriptionEvent =
    std::function<void(TkstWSConnection* Connection, const std::string& Subscription)>;

class TkstWSConnection : public TkstTCPConnection {
 public:
  TkstWSConnection();
  ~TkstWSConnection() override;

  // --- Writing (any thread) ---
  // Queues the write when the queue option of its kind names a level (the
  // connection's own thread sends it on its next execute pass, FlushQueues),
  // else sends it at once. Nothing is sent before the handshake completed.
  // A failed send raises TkstWSException "Error writing message %s.".
  // Size > 0 splits a whole message (stmNone) or the rest of a streamed one
  // (stmContinueAndLast) into frames of that many payload bytes.
  void WriteData(const std::string& Text, int Size = 0, TwsStreaming Streaming = stmNone);
  void WriteData(const TkstMemoryStream& Stream, int Size = 0, TwsStreaming Streaming = stmNone);
  // Writes Text, then waits up to TimeoutMs for the first text message received
  // after it and returns it; empty when none came in time, TimeoutMs <= 0, the
  // connection ended, or when called on the connection's own thread (which is
  // the thread that would read the answer).
  std::string WriteAndWaitData(const std::string& Text, int TimeoutMs);
  void Ping(const std::string& Text);
  // Pings, then waits up to TimeoutMs for a matching pong. The last matched
  // pong is remembered, so a second ping with an answered text returns true at
  // once. False at once for TimeoutMs <= 0 or on the connection's own thread.
  bool Ping(const std::string& Text, int TimeoutMs);
  // Sends a close frame (WebSocket transports); the TCP connection is dropped
  // by the owner's next execute pass.
  void Close(int Code = kCloseNormal);
  // Drops the connection; a close frame goes first only with CleanDisconnect.
  void Disconnect(int Code = kCloseNormal);
  // Drops the TCP connection without a close frame.
  virtual void DisconnectPeer(bool CallOnDisconnectIfClosed) = 0;
  // Marks the connection disconnected, discards unread input and sends a
  // close frame with Code (none for a negative code) on WebSocket transports.
  virtual void SendClose(int Code) = 0;
  // The single error and close exit (see the engine).
  virtual void AbortConnection(const std::string& Message, int CloseCode) = 0;
  // Connection thread: sends the queued writes, level 0 first, then 1, then 2,
  // each level in the order queued.
  void FlushQueues();
  bool HasQueuedWrites();

  // --- Channels ---
  // Comma-separated names; each new one is added and OnSubscription raised.
  void DoSubscribe(const std::string& Channels);
  // Each subscribed one is removed and OnUnSubscription raised.
  void DoUnSubscribe(const std::string& Channels);
  // True for an empty argument, else whether any of the names is subscribed.
  bool Subscribed(const std::string& Channels = "");
  std::vector<std::string> Subscriptions();
  std::string LastSubscription();
  std::string LastUnSubscription();

  // --- State ---
  // Setting it true the first time also empties the write queues and wakes
  // the connection's thread and anyone waiting in Ping or WriteAndWaitData.
  void SetDisconnected(bool Value) override;

  TkstWSExtensions& Extensions() { return *FExtensions; }
  TkstWSQueueOptions& QueueOptions() { return FQueueOptions; }
  TkstQueueList& QueueLevel0() { return QueueLevel(qmLevel0); }
  TkstQueueList& QueueLevel1() { return QueueLevel(qmLevel1); }
  TkstQueueList& QueueLevel2() { return QueueLevel(qmLevel2); }
  TkstThreadListQueuePings& QueuePingList();

  std::string CloseReason() const;
  void SetCloseReason(std::string Value);
  TwsProtocolVersion ProtocolVersion() const { return FProtocolVersion; }
  void SetProtocolVersion(TwsProtocolVersion Value) { FProtocolVersion = Value; }
  bool Masked() const { return FMasked; }
  void SetMasked(bool Value) { FMasked = Value; }
  std::string Protocol() const;
  void SetProtocol(std::string Value);
  bool ValidateUTF8() const { return FValidateUTF8; }
  void SetValidateUTF8(bool Value) { FValidateUTF8 = Value; }
  bool RaiseDisconnectExceptions() const { return FRaiseDisconnectExceptions; }
  void SetRaiseDisconnectExceptions(bool Value) { FRaiseDisconnectExceptions = Value; }
  TwsFragmentedMessages FragmentedMessages() const { return FFragmentedMessages; }
  void SetFragmentedMessages(TwsFragmentedMessages Value) { FFragmentedMessages = Value; }
  bool CleanDisconnect() const { return FCleanDisconnect; }
  void SetCleanDisconnect(bool Value) { FCleanDisconnect = Value; }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool Value) { FEnabled = Value; }
  TkstDateTime LastPing() const { return FLastPing; }
  void SetLastPing(TkstDateTime Value) { FLastPing = Value; }
  TkstDateTime LastPong() const { return FLastPong; }
  void SetLastPong(TkstDateTime Value) { FLastPong = Value; }
  TkstDateTime FirstPing() const { return FFirstPing; }
  void SetFirstPing(TkstDateTime Value) { FFirstPing = Value; }
  // Payload of the last pong that matched a sent ping.
  std::string Pong() const;
  std::string URL() const;
  void SetURL(std::string Value);
  std::string ProtocolData() const;
  void SetProtocolData(std::string Value);
  std::string ApiData() const;
  void SetApiData(std::string Value);
  // Response lines of the opening handshake; the connection's own thread.
  std::vector<std::string>& HeadersResponse() { return FHeadersResponse; }

  // Set by the owner before the connection runs.
  TkstWSConnectionMessageEvent OnMessage;
  TkstWSConnectionBinaryEvent OnBinary;
  TkstWSConnectionFragmentedEvent OnFragmented;
  TkstWSConnectionUpdateEvent OnUpdate;
  TkstWSConnectionHandshakeEvent OnHandshake;
  TkstWSConnectionSubscriptionEvent OnSubscription;
  TkstWSConnectionSubscriptionEvent OnUnSubscription;

 protected:
  // The engine's direct operations (kstWebSocket_Connection).
  virtual void WriteTextDirect(const std::string& Text, int Size, TwsStreaming Streaming) = 0;
  virtual void WriteStreamDirect(const TkstMemoryStream& Stream, int Size,
                                 TwsStreaming Streaming) = 0;
  virtual void PingDirect(const std::string& Text) = 0;
  // Makes a waiting read of the connection's thread return (work was queued
  // or the connection ended).
  virtual void WakeReader() {}
  // Whether the calling thread is the one that reads this connection.
  bool OnReaderThread() const;
  void SetReaderThread() { FReaderThread = std::this_thread::get_id(); }

  // Reader side: a pong matched (the last pong := Text), or a text message arrived.
  void SignalPong(const std::string& Text);
  void SignalMessage(const std::string& Text);

  TkstQueueList& QueueLevel(TwsQueueMsgLevels Level);
  void ClearQueues();

  std::unique_ptr<TkstWSExtensions> FExtensions;
  TkstWSQueueOptions FQueueOptions;
  std::string FCloseReason;  // FFieldsLock
  std::atomic<TwsProtocolVersion> FProtocolVersion{spRFC6455};
  std::atomic<bool> FMasked{false};
  std::string FProtocol;  // FFieldsLock
  std::atomic<bool> FValidateUTF8{false};
  std::atomic<bool> FRaiseDisconnectExceptions{true};
  std::atomic<TwsFragmentedMessages> FFragmentedMessages{frgOnlyBuffer};
  std::atomic<bool> FCleanDisconnect{true};
  std::atomic<TkstDateTime> FLastPing{};
  std::atomic<TkstDateTime> FLastPong{};
  std::atomic<TkstDateTime> FFirstPing{};
  std::atomic<bool> FEnabled{false};
  std::string FURL;  // FFieldsLock
  // Texts few connections are given: made when one is first set.
  struct TOwnerTexts {
    std::string ProtocolData;
    std::string ApiData;
  };
  std::unique_ptr<TOwnerTexts> FOwnerTexts;  // FFieldsLock
  // Channel subscriptions: made by the first one.
  struct TChannels {
    std::vector<std::string> Names;
    std::string Last;
    std::string LastRemoved;
  };
  std::unique_ptr<TChannels> FChannels;  // FCS
  std::vector<std::string> FHeadersResponse;

 private:
  struct TWaiter {
    std::optional<std::string> Text;
  };

  std::string OwnerText(std::string TOwnerTexts::*Field) const;
  void SetOwnerText(std::string TOwnerTexts::*Field, std::string Value);

  std::unique_ptr<TkstQueueList> FQueueLevel0;
  std::unique_ptr<TkstQueueList> FQueueLevel1;
  std::unique_ptr<TkstQueueList> FQueueLevel2;
  std::unique_ptr<TkstThreadListQueuePings> FQueuePingList;
  std::mutex FMakeLock;  // leaf: first-use creation of the lists above
  std::atomic<std::thread::id> FReaderThread{};

  struct TWaitState {
    mutable std::mutex Lock;
    std::condition_variable Cv;
    std::string Pong;             // Lock
    std::list<TWaiter*> Waiters;  // Lock
  };
  // Made once by the first call, freed with the connection.
  TWaitState& Wait();
  std::atomic<TWaitState*> FWait{nullptr};
};

}  // namespace kst
