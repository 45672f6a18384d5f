#pragma once
// Base of the compression extensions: the negotiated-options object and the
// zlib raw deflate/inflate engine both deflate extensions share.
//
// Decisions:
// - Every message gets a fresh zlib stream; context takeover is emulated by
//   priming the stream with up to 64 KiB of history, so no zlib state is kept
//   between messages.
// - Outgoing: one message is compressed once, whole (DeflateMessage) or in
//   pieces of one stream (DeflatePiece, the last piece flushes). Output ends
//   with a sync flush whose 00 00 FF FF tail is dropped, which every RFC 7692
//   peer can inflate. The write path sets RSV1 on the first frame of such a
//   message only. zlib's raw deflate has no 256-byte window, so window bits 8
//   compress with stored blocks (no back references fit any window).
// - Incoming: inflation always uses a 32 KiB window and the incoming history,
//   which decodes every valid stream whatever window, flush mode, final block
//   or context takeover the peer chose. The 00 00 FF FF 03 00 tail is added
//   after the last piece and the stream must end there. Output is bounded by
//   the caller's MaxSize: going past it raises TkstWSMessageTooBigError (the
//   read path closes with 1009), and each step must make progress, so hostile
//   input cannot grow memory without limit or loop.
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

  // Copies the options (Enabled, mode); never the active flag or histories.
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
  bool DeflateInProgress() const { return FDeflater != nullptr; }

  // Incoming. Appends the inflated form of one piece of a compressed message
  // (e.g. one frame's payload) to Out; Last ends the message. MaxSize bounds
  // the whole inflated message.
  void InflatePiece(const uint8_t* P, size_t N, bool Last, uint64_t MaxSize, TkstBytes& Out);
  void InflateMessage(const uint8_t* P, size_t N, uint64_t MaxSize, TkstBytes& Out);
  // Replaces Payload with its inflated form.
  void InflateFrame(TkstBytes& Payload, uint64_t MaxSize);
  bool InflateInProgress() const { return FInflater != nullptr; }

  // Drops streams in progress and both histories.
  void ResetCompression();

 protected:
  struct TDeflateParams {
    int Level;
    int WindowBits;
    int MemLevel;
    bool ContextTakeover;
  };
  virtual TDeflateParams DeflateParams() const = 0;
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
  void RunInflate(const uint8_t* P, size_t N, bool PeerData, uint64_t MaxSize, TkstBytes& Out);

  std::unique_ptr<TZStream> FDeflater;  // the outgoing message in progress
  bool FDeflateTakeover = false;
  std::unique_ptr<TZStream> FInflater;  // the incoming message in progress
  bool FInflateEnded = false;
  uint64_t FInflatedSize = 0;
  uint64_t FInflatePeerBytes = 0;
  TkstBytes FDefStream;  // outgoing history (uncompressed)
  TkstBytes FInfStream;  // incoming history (inflated)
};

}  // namespace kst
