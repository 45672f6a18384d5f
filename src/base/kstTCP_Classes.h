#pragma once
// The TCP level of the connection chain (message being delivered, raw TCP
// framing, the disconnect hook) and the option records components expose.
//
// TkstTCPConnection_Base also carries the few WebSocket fields the event
// routing of the component base reads (FNotifyConnection,
// FNotifyDisconnection, FCloseCode, FMsgError), so that routing needs no
// knowledge of the protocol classes built on top. Subclasses use these fields
// and do not declare their own.
//
// Option records are plain objects with public fields, copied with Assign.
// Scalar fields are atomics: commands may switch an option (heartbeat,
// watchdog) while connection and timer threads read it. Text fields are set
// while the owner is inactive.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/kstBase_Types.h"
#include "base/kstMemoryStream.h"
#include "base/kstSocket_Classes.h"

namespace kst {

class TkstTCPConnection_Base : public TkstSocketConnection {
 public:
  TkstTCPConnection_Base() = default;

  // The text message being delivered; written and routed on the connection's
  // own thread.
  const std::string& MsgReceived() const { return FMsgReceived; }
  void SetMsgReceived(std::string Value) { FMsgReceived = std::move(Value); }
  // The binary message being delivered, made on first use; same thread rule.
  TkstMemoryStream& MsgBinaryReceived();
  // Texts of the exception and the error being reported; any thread.
  std::string MsgException() const;
  void SetMsgException(std::string Value);
  std::string MsgError() const;
  void SetMsgError(std::string Value);

  int CloseCode() const { return FCloseCode; }
  void SetCloseCode(int Value) { FCloseCode = Value; }
  bool NotifyConnection() const { return FNotifyConnection; }
  void SetNotifyConnection(bool Value) { FNotifyConnection = Value; }
  bool NotifyDisconnection() const { return FNotifyDisconnection; }
  void SetNotifyDisconnection(bool Value) { FNotifyDisconnection = Value; }
  bool MustDisconnect() const { return FMustDisconnect; }
  void SetMustDisconnect(bool Value) { FMustDisconnect = Value; }
  // The first call returns true: a connection's failure is reported once.
  bool MarkFailed() { return !FFailed.exchange(true); }

  TtcpEOFScanBuffer TCPEndOfFrameScanBuffer() const { return FTCPEndOfFrameScanBuffer; }
  void SetTCPEndOfFrameScanBuffer(TtcpEOFScanBuffer Value) { FTCPEndOfFrameScanBuffer = Value; }
  // End-of-frame marker for raw TCP framing; set up before the connection runs.
  const TkstBytes& TCPEndOfFrame() const { return FTCPEndOfFrame; }
  void AddTCPEndOfFrame(uint8_t Byte) { FTCPEndOfFrame.push_back(Byte); }
  void ClearTCPEndOfFrame() { FTCPEndOfFrame.clear(); }

  // Marks the connection disconnected and closes the peer; empty here, the
  // transport connection provides it.
  virtual void DoDisconnect() {}

 protected:
  std::string FMsgReceived;
  std::unique_ptr<TkstMemoryStream> FMsgBinaryReceived;
  std::string FMsgException;  // FFieldsLock
  std::atomic<bool> FMustDisconnect{false};
  std::atomic<bool> FFailed{false};
  std::atomic<TtcpEOFScanBuffer> FTCPEndOfFrameScanBuffer{eofScanNone};
  TkstBytes FTCPEndOfFrame;

  // Read by the event routing; see the unit comment.
  std::atomic<bool> FNotifyConnection{true};
  std::atomic<bool> FNotifyDisconnection{true};
  std::atomic<int> FCloseCode{0};
  std::string FMsgError;  // FFieldsLock
};

class TkstTCPConnection : public TkstTCPConnection_Base {};

inline constexpr char kCannotAssign[] = "Cannot assign %s to %s";

// Root of the option records. Assign copies the fields of a source of the
// same class (or a subclass); any other source raises TkstAssignError.
class TkstPersistent {
 public:
  virtual ~TkstPersistent() = default;
  virtual const char* ClassName() const { return "TkstPersistent"; }
  virtual void Assign(const TkstPersistent& Source);

 protected:
  TkstPersistent() = default;
  TkstPersistent(const TkstPersistent&) = default;
  TkstPersistent& operator=(const TkstPersistent&) = default;
  [[noreturn]] void AssignError(const TkstPersistent& Source) const;

  // Helpers for Assign overrides: the source as a T (null for another
  // class), and a copy of one atomic field.
  template <class T>
  static const T* SourceAs(const TkstPersistent& Source) {
    return dynamic_cast<const T*>(&Source);
  }
  template <class T>
  static void Copy(std::atomic<T>& To, const std::atomic<T>& From) {
    To = From.load();
  }
};

#define KST_PERSISTENT_CLASS(Name) \
  const char* ClassName() const override { return #Name; }

class TkstSocketKeepAlive : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstSocketKeepAlive)
  void Assign(const TkstPersistent& Source) override;
  std::atomic<bool> Enabled{false};
  std::atomic<int> Time{0};      // ms of idleness before the first probe
  std::atomic<int> Interval{0};  // ms between probes
};

class TkstTCPKeepAlive : public TkstSocketKeepAlive {
 public:
  KST_PERSISTENT_CLASS(TkstTCPKeepAlive)
};

class TkstSocketLogFile : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstSocketLogFile)
  void Assign(const TkstPersistent& Source) override;
  std::atomic<bool> Enabled{false};
  std::string FileName;
};

class TkstWSLogFile : public TkstSocketLogFile {
 public:
  KST_PERSISTENT_CLASS(TkstWSLogFile)
  void Assign(const TkstPersistent& Source) override;
  std::atomic<bool> UnMaskFrames{true};
};

class TkstSocketThrottle : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstSocketThrottle)
  void Assign(const TkstPersistent& Source) override;
  std::atomic<int> BitsPerSec{0};
  std::atomic<bool> Enabled{false};
};

class TkstWSThrottle : public TkstSocketThrottle {
 public:
  KST_PERSISTENT_CLASS(TkstWSThrottle)
};

class TkstTCPWatchDog_Options : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstTCPWatchDog_Options)
  void Assign(const TkstPersistent& Source) override;
  std::atomic<bool> Enabled{false};
  std::atomic<int> Interval{60};  // seconds between checks
  std::atomic<int> Attempts{0};   // restarts allowed, 0 = no limit
};

class TkstWSWatchDog_Options : public TkstTCPWatchDog_Options {
 public:
  KST_PERSISTENT_CLASS(TkstWSWatchDog_Options)
};

class TkstWSWatchDogMonitorServer_Options : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstWSWatchDogMonitorServer_Options)
  void Assign(const TkstPersistent& Source) override;
  std::atomic<bool> Enabled{false};
  std::atomic<int> Timeout{10};  // seconds
};

class TkstWSWatchDogServer_Options : public TkstWSWatchDog_Options {
 public:
  KST_PERSISTENT_CLASS(TkstWSWatchDogServer_Options)
  void Assign(const TkstPersistent& Source) override;
  TkstWSWatchDogMonitorServer_Options Monitor;
};

class TkstWSHeartBeat_Options : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstWSHeartBeat_Options)
  void Assign(const TkstPersistent& Source) override;
  std::atomic<bool> Enabled{false};
  std::atomic<int> Interval{300};  // seconds
  std::atomic<int> Timeout{0};     // seconds, 0 = no time-out check
};

class TkstWSQueue : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstWSQueue)
  void Assign(const TkstPersistent& Source) override;
  std::atomic<TwsQueueMsgLevels> Level{qmNone};
};

class TkstWSQueueOptions : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstWSQueueOptions)
  void Assign(const TkstPersistent& Source) override;
  TkstWSQueue Text;
  TkstWSQueue Binary;
  TkstWSQueue Ping;
};

class TkstWSQueueServer_Options : public TkstWSQueueOptions {
 public:
  KST_PERSISTENT_CLASS(TkstWSQueueServer_Options)
};

class TkstWSConnections_Options : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstWSConnections_Options)
  void Assign(const TkstPersistent& Source) override;
  bool GetEnabled() const { return Enabled; }
  std::atomic<bool> Enabled{false};
  std::atomic<int> CacheSize{0};
  std::atomic<int> GroupLevel{0};
};

class TkstWSChannels_Options : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstWSChannels_Options)
  void Assign(const TkstPersistent& Source) override;
  bool GetEnabled() const { return Enabled; }
  std::atomic<bool> Enabled{false};
};

class TkstWSConnectionsFree_Options : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstWSConnectionsFree_Options)
  void Assign(const TkstPersistent& Source) override;
  bool GetEnabled() const { return Enabled; }
  std::atomic<bool> Enabled{true};
  std::atomic<int> Interval{60};  // seconds
};

class TkstWSOptimization_Options : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstWSOptimization_Options)
  void Assign(const TkstPersistent& Source) override;
  TkstWSConnections_Options Connections;
  TkstWSChannels_Options Channels;
  TkstWSConnectionsFree_Options ConnectionsFree;
};

// The authentication switches share one shape: an Enabled flag.
class TkstWSAuthentication_Options : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstWSAuthentication_Options)
  void Assign(const TkstPersistent& Source) override;
  std::atomic<bool> Enabled{false};
};

class TkstWSAuthentication_Session : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstWSAuthentication_Session)
  void Assign(const TkstPersistent& Source) override;
  std::atomic<bool> Enabled{false};
};

class TkstWSAuthentication_URL : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstWSAuthentication_URL)
  void Assign(const TkstPersistent& Source) override;
  std::atomic<bool> Enabled{false};
};

class TkstWSAuthentication_Basic : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstWSAuthentication_Basic)
  void Assign(const TkstPersistent& Source) override;
  std::atomic<bool> Enabled{false};
};

inline constexpr char kDefaultAuthName[] = "Bearer";

class TkstWSAuthentication_Token : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstWSAuthentication_Token)
  void Assign(const TkstPersistent& Source) override;
  std::string AuthName = kDefaultAuthName;
  std::string AuthToken;
  std::atomic<bool> Enabled{false};
};

}  // namespace kst
