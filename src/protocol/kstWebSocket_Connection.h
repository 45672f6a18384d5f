#pragma once
// The read and write engine of a WebSocket connection, bound to one
// connection of the TCP runtime.
//
//   TkstWSConnection_Abstract   the engine's operations, for the owner, the
//                               handshake and the traffic log
//   TkstWSConnection_Base_TCP   reader (RFC 6455, Hixie-76, raw TCP) and frame
//                               writer over a few transport primitives
//   TkstWSConnection_TCP        those primitives on a TkstTCPRuntimeConnection,
//                               plus the owner's execute pass
//
// Reading runs only on the connection's own thread (the runtime's worker):
// ReadData consumes what is buffered and returns; it never waits at a frame
// boundary, and inside a frame at most ReadTimeOut ms per wait, returning
// early when woken. The owner's execute pass (Execute) waits without bound
// in the kernel, so an idle connection costs no CPU; a write queued from
// another thread, a Close or a Disconnect wakes it.
//
// Writing may come from any thread. Every frame is built in one buffer and
// written under FCS, so frames never interleave byte-wise. All frames of one
// data message are sent under the message lock (CSIndexed(kCSWriteMessage)),
// taken before FCS: another writer's message never lands between the
// fragments of a size-split message, and messages are compressed in the
// order they go on the wire, which context takeover needs. Control frames
// (ping, pong, close) take only FCS and may go between fragments. Lock order:
// registry, message lock, FCS, queue and ping-list locks. Never write a data
// message while holding FCS.
//
// Decisions:
// - Compression: every data message sent on a compressed connection is
//   compressed exactly once, when it is sent (queued writes too), and only
//   its first frame carries RSV1. A message split by size is compressed whole
//   and the compressed bytes are split (x-webkit-deflate-frame: each frame is
//   compressed by itself and carries RSV1); a streamed message (stmFirst ...
//   stmLast) is compressed piece by piece in one deflate stream that the last
//   piece ends. A whole message written while a streamed one is unfinished
//   fails with "Error Deflating Frame: ...".
// - Received compressed messages are inflated piece by piece as payload
//   arrives (bounded, 1009 past 2,147,483,647 bytes; corrupt data 1007), so
//   fragment events and the final message each carry inflated data once.
//   Frames longer than 2,147,483,647 bytes are refused with 1009 before
//   anything is allocated for them.
// - In frgAll mode a fragment event carries the message gathered so far; in
//   frgOnlyFragmented mode only its own frame.
// - A valid close frame is always answered with a close frame (its code, or
//   1000 when it had none or one that must not be sent) before the TCP
//   connection is dropped; CleanDisconnect governs only the close frames of
//   error exits and Disconnect. Hixie-76 connections answer and send FF 00.
// - Text is decoded strictly: malformed UTF-8 fails the connection with 1007
//   whether or not ValidateUTF8 is set. A text message that is joined before
//   delivery (frgOnlyBuffer, frgAll) is checked as its payload arrives, so
//   it fails at the first byte that no valid text can continue, not only
//   once its last fragment is in.
// - Ping and WriteAndWaitData wait on a condition variable the reader
//   signals; they must not be called on the connection's own thread.
// - Raw TCP framing with an empty end-of-frame marker delivers at once, and
//   gathering stops with 1009 past 2,147,483,647 bytes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/kstBase_Types.h"
#include "base/kstMemoryStream.h"
#include "protocol/kstWebSocket_Classes.h"
#include "protocol/kstWebSocket_Frame.h"
#include "protocol/kstWebSocket_FrameReader.h"
#include "protocol/kstWebSocket_Types.h"
#include "transport/kstTCP_IOHandler.h"

namespace kst {

class TkstTCPContext;
class TkstTCPRuntimeConnection;

// CSIndexed slot held across the frames of one data message.
inline constexpr int kCSWriteMessage = 0;

class TkstWSConnection_Abstract : public TkstWSConnection {
 public:
  // Connection thread: processes what the runtime has buffered. While the
  // connection is not enabled it runs DoHandshake instead. RequireMasked:
  // frames must be masked (a server's WebSocket clients); false after the
  // application took a connection of an unknown protocol.
  virtual void ReadData(bool RequireMasked) = 0;

  virtual void WriteFrameText(const std::string& Text, TOpcode OpCode, bool Fragmented) = 0;
  // The whole stream, from position 0.
  virtual void WriteFrameStream(const TkstMemoryStream& Stream, TOpcode OpCode,
                                bool Fragmented) = 0;
  // Frames of Size payload bytes; the first is a continuation frame when
  // Continuation is set.
  virtual void WriteFragmentsText(const std::string& Text, TOpcode OpCode, int Size,
                                  bool Continuation) = 0;
  virtual void WriteFragmentsStream(const TkstMemoryStream& Stream, TOpcode OpCode, int Size,
                                    bool Continuation) = 0;
  // Kind opText: 00 text FF; opClose: FF 00; anything else writes nothing.
  virtual void WriteFrameHixie76(const std::string& Text, TOpcode Kind) = 0;

  // Runtime wrappers; callers hold FCS from BeginWrite to EndWrite.
  virtual void BeginWrite() = 0;
  virtual void WriteBytes(const TkstBytes& Bytes) = 0;  // adds to SendBytes
  // Head then Body, as WriteBytes of the two joined.
  virtual void WriteBytesParts(const uint8_t* Head, size_t HeadSize, const uint8_t* Body,
                               size_t BodySize);
  virtual void FlushWrite() = 0;
  virtual void EndWrite() = 0;

  // The opening handshake; ReadData calls it while the connection is not
  // enabled. The server connection provides it.
  virtual void DoHandshake() {}

  // Traffic-log hooks. LogRecvMessage gets each delivered message (inflated);
  // LogSendFrame each frame sent, with the payload before compression and
  // masking (for a compressed message split into frames: the whole message
  // with the first frame, nothing with the others).
  virtual void LogRecvMessage(TOpcode OpCode, const TkstMemoryStream& Data) {
    (void)OpCode;
    (void)Data;
  }
  virtual void LogSendFrame(TOpcode OpCode, std::string_view Payload, bool Fragment) {
    (void)OpCode;
    (void)Payload;
    (void)Fragment;
  }
};

// A traffic log attached to a connection's IO handler that also wants the
// WebSocket view: each received message decoded, each sent frame before
// masking, and where a frame write begins and ends (the raw bytes written
// in between are the frame's).
class TkstWSLogIntercept : public TkstTCPIntercept {
 public:
  virtual void LogRecvMessage(TOpcode OpCode, std::string_view Payload) {
    (void)OpCode;
    (void)Payload;
  }
  virtual void LogSendFrame(TOpcode OpCode, std::string_view Payload, bool Fragment) {
    (void)OpCode;
    (void)Payload;
    (void)Fragment;
  }
  virtual void BeginFrameWrite() {}
  virtual void EndFrameWrite() {}
};

class TkstWSConnection_Base_TCP : public TkstWSConnection_Abstract,
                                  private TkstWSFrameSink,
                                  private TkstWSHixie76Sink {
 public:
  TkstWSConnection_Base_TCP();
  ~TkstWSConnection_Base_TCP() override;

  void ReadData(bool RequireMasked) override;
  // Bytes received and not yet processed. Connection thread.
  bool HasBufferedInput();

  void SendClose(int Code) override;
  // The single exit of the reader and of Disconnect: once per connection,
  // marks it disconnected, sends a close frame with CloseCode when
  // CleanDisconnect is set (errors swallowed), drops the TCP connection, then
  // raises TkstWSException(Message) when a message is given and
  // RaiseDisconnectExceptions is set.
  void AbortConnection(const std::string& Message, int CloseCode) override;
  void DisconnectPeer(bool CallOnDisconnectIfClosed) override;
  // The base's disconnect hook: drops the TCP connection without a close
  // frame, unless the connection is already finished.
  void DoDisconnect() override;

  void WriteFrameText(const std::string& Text, TOpcode OpCode, bool Fragmented) override;
  void WriteFrameStream(const TkstMemoryStream& Stream, TOpcode OpCode, bool Fragmented) override;
  void WriteFragmentsText(const std::string& Text, TOpcode OpCode, int Size,
                          bool Continuation) override;
  void WriteFragmentsStream(const TkstMemoryStream& Stream, TOpcode OpCode, int Size,
                            bool Continuation) override;
  void WriteFrameHixie76(const std::string& Text, TOpcode Kind) override;

  // Strict UTF-8 decoding of a received text; fails the connection with 1007
  // (and returns empty) on malformed input.
  std::string DecodeText(const TkstMemoryStream& Stream);

 protected:
  void WriteTextDirect(const std::string& Text, int Size, TwsStreaming Streaming) override;
  void WriteStreamDirect(const TkstMemoryStream& Stream, int Size, TwsStreaming Streaming) override;
  void PingDirect(const std::string& Text) override;

  // --- Transport primitives ---
  // "Connected": a transport connection is bound.
  virtual bool TransportAssigned() const = 0;
  virtual size_t InputSize() = 0;
  // The buffered bytes in place (N of them), never waiting; valid until
  // the input changes (ConsumeInput, a wait, ClearInput).
  virtual const uint8_t* InputView(size_t& N) = 0;
  // Drops the first N buffered bytes, processed; adds them to RecBytes.
  virtual void ConsumeInput(size_t N) = 0;
  virtual void ClearInput() = 0;
  // Waits up to TimeoutMs for more input; false when none came (time-out,
  // wake-up, close).
  virtual bool WaitForInput(int TimeoutMs) = 0;
  virtual int ReadWaitMs() const = 0;
  // Clears the write and input buffers and closes the TCP connection unless
  // CallOnDisconnectIfClosed is set and it is already closed.
  virtual void DropTransport(bool CallOnDisconnectIfClosed) = 0;
  // The Server-Sent-Events writer (the fallback transports provide it).
  virtual void WriteSSE(const std::string& Text) { (void)Text; }
  // A binary message on a Server-Sent-Events connection.
  virtual void WriteSSEBinary(const TkstMemoryStream& Stream) { (void)Stream; }

  // --- Reader steps (connection thread) ---
  void ReadFrameRFC6455(bool RequireMasked);
  void ReadFrameHixie76();
  void ReadTCP();
  void FrameCompleted();
  void DeliverFragment();
  void DeliverMessage();

  TkstWSMsg& WSMessage() { return FWSMessage; }
  TkstWSMsg& WSControlCode() { return FWSControlCode; }
  TkstWSMsg& WSMSG() { return *FWSMSG; }
  bool DoDisconnectDone() const { return FDoDisconnect; }
  // Only the RFC 6455 close frame, leaving the connection's state alone (a
  // client that closes first goes on reading until the answer).
  void WriteCloseFrame(int Code);

 private:
  // Frame sink.
  void OnFrameHeader(const TkstWSFrameHeader& H) override;
  void OnFramePayload(const uint8_t* P, size_t N) override;
  bool OnFramePayloadMasked(const uint8_t* P, size_t N, const TkstWSMaskKey& Key,
                            size_t Offset) override;
  void OnFrameEnd() override;
  // Hixie-76 sink.
  void OnText(const uint8_t* P, size_t N) override;
  void OnTextEnd() override;
  void OnClose() override;

  void EnsureReader(bool RequireMasked);
  // The reader used N bytes of FIn.
  void Consume(size_t N);
  bool MidFrame() const;
  // One piece of a compressed frame's payload; FrameEnd after its last.
  void Inflate(const uint8_t* P, size_t N, bool FrameEnd);
  // WriteMessage on x-webkit-deflate-frame: frames of Size bytes (0: one),
  // each compressed by itself; called with the message lock held.
  void WriteFramesDeflated(const uint8_t* P, size_t N, TOpcode FirstOp, bool Final, size_t Size);
  void SinkFail(std::string Message, int CloseCode);
  // Fails a text message at its first malformed byte (see FTextCheck).
  void CheckTextPiece(const uint8_t* P, size_t N);
  // CheckedOnArrival: every byte of Stream went through FTextCheck.
  bool DecodeTextChecked(const TkstMemoryStream& Stream, std::string& Text,
                         bool CheckedOnArrival = false);
  void DeliverTCP();
  // AbortConnection; AnswerClose sends the close frame whatever
  // CleanDisconnect says (answering a received close).
  void Finish(const std::string& Message, int CloseCode, bool AnswerClose);

  // One data message: compressed once when compression is active, then sent
  // as one frame, or in frames of Size bytes when Size > 0.
  void WriteMessage(const uint8_t* P, size_t N, TOpcode FirstOp, bool Final, size_t Size,
                    std::string_view LogPayload);
  void WriteControlFrame(TOpcode OpCode, const uint8_t* P, size_t N);
  // Builds one frame in one buffer and writes it under FCS.
  void WriteFrameBytes(uint8_t FirstByte, const uint8_t* P, size_t N);
  // Plain TCP transport: the bytes as they are.
  void WriteRaw(const uint8_t* P, size_t N);

  TkstWSMsg FWSMessage;
  TkstWSMsg FWSControlCode;
  TkstWSMsg* FWSMSG = &FWSMessage;
  std::unique_ptr<TkstWSFrameReader> FReader;  // made by the first frame read
  TwsApplicationMode FReaderRole = appServer;
  std::unique_ptr<TkstWSHixie76Reader> FHixieReader;  // made by the first Hixie-76 read
  // The unprocessed input of the current read step, in the runtime's buffer.
  const uint8_t* FIn = nullptr;
  size_t FInSize = 0;
  bool FFrameEnded = false;
  // The text message being joined, checked piece by piece.
  TkstUTF8Validator FTextCheck;
  bool FCheckingText = false;
  bool FHixieTextEnded = false;
  bool FHixieClosed = false;
  TkstWSFailure FSinkFailure;
  std::atomic<bool> FDoDisconnect{false};
};

class TkstWSConnection_TCP : public TkstWSConnection_Base_TCP {
 public:
  static constexpr int kDefaultReadTimeOut = 10;

  TkstWSConnection_TCP();
  ~TkstWSConnection_TCP() override;

  // Binds the connection to its runtime connection, before the connection is
  // published to other threads; not changed afterwards. The reference keeps
  // the runtime object valid while other threads still write (writes fail
  // once the socket is closed).
  void SetTCPConnection(std::shared_ptr<TkstTCPRuntimeConnection> Connection);
  // The same for a runtime context (keeps the context alive).
  void SetContext(const std::shared_ptr<TkstTCPContext>& Context);
  TkstTCPRuntimeConnection* TCPConnection() const { return FTCPConnection.get(); }

  int ReadTimeOut() const { return FReadTimeOut; }
  void SetReadTimeOut(int Value) { FReadTimeOut = Value; }

  // One pass of the owner's execute step, on the connection's own thread:
  // drops the TCP connection once the connection is disconnected (after any
  // close frame being written has gone out), sends queued writes, waits in
  // the kernel without bound for input, a wake-up or the close, then reads.
  // Returns whether the TCP connection is still up.
  bool Execute(bool RequireMasked);
  // Whether Execute would not wait: input buffered, or writes queued.
  bool HasWork();

  bool GetActive() override;
  std::string GetIP() override;
  std::string GetLocalIP() override;
  int GetLocalPort() override;
  int GetPort() override;
  TwsIPVersion GetIPVersion() override;

  void BeginWrite() override;
  void WriteBytes(const TkstBytes& Bytes) override;
  void WriteBytesParts(const uint8_t* Head, size_t HeadSize, const uint8_t* Body,
                       size_t BodySize) override;
  void FlushWrite() override;
  void EndWrite() override;

  // Passed on to a TkstWSLogIntercept on the IO handler, when there is one.
  void LogRecvMessage(TOpcode OpCode, const TkstMemoryStream& Data) override;
  void LogSendFrame(TOpcode OpCode, std::string_view Payload, bool Fragment) override;

 protected:
  void WakeReader() override;
  bool TransportAssigned() const override { return FTCPConnection != nullptr; }
  size_t InputSize() override;
  const uint8_t* InputView(size_t& N) override;
  void ConsumeInput(size_t N) override;
  void ClearInput() override;
  bool WaitForInput(int TimeoutMs) override;
  int ReadWaitMs() const override { return FReadTimeOut; }
  void DropTransport(bool CallOnDisconnectIfClosed) override;

 private:
  std::shared_ptr<TkstTCPRuntimeConnection> FTCPConnection;
  std::atomic<int> FReadTimeOut{kDefaultReadTimeOut};
};

}  // namespace kst
