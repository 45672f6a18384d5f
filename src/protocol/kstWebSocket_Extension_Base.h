#pragma once
// Base of the compression extensions: the negotiated-options object and the
// zlib raw deflate/inflate engine both deflate extensions share.
//
// Decisions:
// - One zlib stream per direction, kept for the life of the extension set and
//   created on the first message of its direction, so a connection that never
//   sends (or never receives) a compressed message holds no zlib state. A
//   deflate stream costs about 2^(WindowBits+2) + 2^(MemLevel+9) bytes
//   (384 KiB at 15 and 9), an inflate stream about 39 KiB.
// - Outgoing: one message is compressed once, whole (DeflateMessage) or in
//   pieces of one message (DeflatePiece, the last piece flushes). Each message
//   ends with a sync flush whose 00 00 FF FF tail is dropped, which every
//   RFC 7692 peer can inflate; the stream goes on to the next message, so
//   later messages refer back into earlier ones (context takeover). Without
//   takeover the stream is reset after each message, which keeps its memory.
//   An empty message is the single byte 00. The write path sets RSV1 on the
//   first frame of such a message only. zlib's raw deflate has no 256-byte
//   window, so window bits 8 compress with stored blocks (no back references
//   fit any window). When compressing fails the stream is dropped and the
//   message is not sent (a streamed one whose first pieces went out cannot be
//   finished; the caller fails it). The next message starts a fresh stream,
//   whose output refers to nothing before it, so it never asks the peer for
//   history the peer lacks: the connection can go on, the peer's window
//   merely holds more than ours.
// - Incoming: one raw inflate stream with a 32 KiB window, which decodes every
//   window a peer may choose. 00 00 FF FF is put back after the last piece,
//   and the stream must then be at a block boundary (else the message was cut
//   short). When the peer declared no context takeover the stream is reset
//   after each message. A peer may end a message with a final block: the
//   stream is then reset and primed with its own window before more data, so
//   a following message that refers back still inflates. One final block per
//   message: a second is corrupt, which also bounds the priming work.
// - Output is bounded by the caller's MaxSize: going past it raises
//   TkstWSMessageTooBigError (the read path closes with 1009), and each step
//   must make progress, so hostile input cannot grow memory without limit or
//   loop. Corrupt data raises TkstWSDecompressionError (1007). After either,
//   the inflate stream is dropped and the next message starts without history.
// - Not thread-safe: the connection guards an extension set with its lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/kstBase_Exceptions.h"
#include "base/kstBase_Types.h"
#include "protocol/kstWebSocket_Types.h"

namespace kst {

// A negative zlib result; Code() is zlib's code.
class TkstWSZLibError : public TkstException {
 public:
  TkstWSZLibError(std::string Message, int Code) : TkstException(std::move(Message)), FCode(Code) {}
  explicit TkstWSZLibError(int Code);
  int Code() const noexcept { return FCode; }
  const char* ClassName() const noexcept override { return "TkstWSZLibError"; }
  TkstException* Clone() const override { return new TkstWSZLibError(*this); }

 private:
  int FCode;
};
KST_DECLARE_EXCEPTION(TkstWSCompressionError, TkstWSZLibError)
KST_DECLARE_EXCEPTION(TkstWSDecompressionError, TkstWSZLibError)
// An inflated message grew past the caller's limit (close code 1009).
KST_DECLARE_EXCEPTION(TkstWSMessageTooBigError, TkstWSException)

class TkstWSExtension_Base {
 public:
  TkstWSExtension_Base();
  virtual ~TkstWSExtension_Base();
  TkstWSExtension_Base(const TkstWSExtension_Base&) = delete;
  TkstWSExtension_Base& operator=(const TkstWSExtension_Base&) = delete;

  // Copies the options (Enabled, mode); never the active flag or streams.
  virtual void Assign(const TkstWSExtension_Base& Source);
  // "Sec-WebSocket-Extensions: " + the reply text built by DecodeExtension.
  virtual std::string GetHeaderExtension() const;
  // One offered item (server) or answered item (client); true when accepted.
  virtual bool DecodeExtension(const std::string& Item) = 0;
  // Records whether the first frame of a received message had RSV1 set.
  virtual void DecodeHeader(uint8_t FirstByte);
  // Marks a first frame as compressed (RSV1).
  virtual void EncodeHeader(uint8_t& FirstByte) const;
  virtual std::string GetName() const = 0;
  // Offer text (without the header name) a client sends.
  virtual std::string GetOffer() const = 0;

  bool Active() const { return FActive; }
  void SetActive(bool Value) { FActive = Value; }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool Value) { FEnabled = Value; }
  TwsApplicationMode Mode() const { return FMode; }
  void SetMode(TwsApplicationMode Value) { FMode = Value; }
  const std::string& HeaderExtension() const { return FHeaderExtension; }
  bool MessageCompressed() const { return FMessageCompressed; }

  // Outgoing. Appends the compressed form of one piece of a message to Out;
  // Last ends the message (sync flush, tail dropped).
  void DeflatePiece(const uint8_t* P, size_t N, bool Last, TkstBytes& Out);
  void DeflateMessage(const uint8_t* P, size_t N, TkstBytes& Out);
  // Replaces Payload with its compressed form.
  void DeflateFrame(TkstBytes& Payload);
  // A message is being compressed in pieces.
  bool DeflateInProgress() const { return FDeflating; }

  // Incoming. Appends the inflated form of one piece of a compressed message
  // (e.g. one frame's payload) to Out; Last ends the message. MaxSize bounds
  // the whole inflated message.
  void InflatePiece(const uint8_t* P, size_t N, bool Last, uint64_t MaxSize, TkstBytes& Out);
  void InflateMessage(const uint8_t* P, size_t N, uint64_t MaxSize, TkstBytes& Out);
  // Replaces Payload with its inflated form.
  void InflateFrame(TkstBytes& Payload, uint64_t MaxSize);
  // A message is being inflated in pieces.
  bool InflateInProgress() const { return FInflating; }

  // Frees both zlib streams and any message in progress; the next message in
  // either direction starts without history.
  void ResetCompression();
  // Whether the zlib streams exist (for memory checks).
  bool HasDeflater() const { return FDeflater != nullptr; }
  bool HasInflater() const { return FInflater != nullptr; }

 protected:
  struct TDeflateParams {
    int Level;
    int WindowBits;
    int MemLevel;
    bool ContextTakeover;
    bool operator==(const TDeflateParams&) const = default;
  };
  // Parameters of our outgoing stream; a change takes effect at the next message.
  virtual TDeflateParams DeflateParams() const = 0;
  // Whether the peer may refer back into earlier messages; when it may not,
  // the inflate stream is reset between messages.
  virtual bool PeerContextTakeover() const { return true; }
  // Range check shared by the window-bit setters.
  static void CheckWindowBits(int Value);
  // Case-insensitive substring test.
  static bool ContainsText(const std::string& Text, const char* Part);

  bool FActive = false;
  bool FEnabled = false;
  TwsApplicationMode FMode = appNone;
  std::string FHeaderExtension;
  bool FMessageCompressed = false;

 private:
  class TZStream;
  void BeginDeflate();
  void EndDeflate(size_t Start, TkstBytes& Out);
  void BeginInflate();
  void EndInflate(uint64_t MaxSize, TkstBytes& Out);
  void RunInflate(const uint8_t* P, size_t N, bool PeerData, uint64_t MaxSize, TkstBytes& Out);
  void RestartInflate(bool KeepWindow);

  std::unique_ptr<TZStream> FDeflater;  // outgoing stream, made on first use
  TDeflateParams FDeflaterParams{};     // what FDeflater was made with
  bool FDeflating = false;              // a message is open on FDeflater
  uint64_t FDeflatedSize = 0;           // output of the open message so far
  std::unique_ptr<TZStream> FInflater;  // incoming stream, made on first use
  bool FInflating = false;              // a message is open on FInflater
  bool FInflateStreamEnded = false;     // a final block ended the peer's stream
  bool FFinalBlockSeen = false;         // ...within the open message
  uint64_t FInflatedSize = 0;
  uint64_t FInflatePeerBytes = 0;
};

}  // namespace kst
