/*
 * Reads and writes one connection's traffic as RFC 6455 frames, Hixie-76 frames, raw TCP with an
 * optional end marker, or SSE. ReadData works on the runtime input buffer in place and passes it
 * to the reader for the negotiated protocol. The frame reader's callbacks fill FWSMessage or
 * FWSControlCode, inflate the data and check UTF-8. FrameCompleted then raises events according to
 * FFragmentedMessages. A failure found inside a callback waits in FSinkFailure until Feed returns;
 * Finish acts on it and closes once. Writers build frames under the message lock and FCS, using
 * primitives that TkstWSConnection_TCP supplies.
 */
#include "protocol/kstWebSocket_Connection.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "base/kstBase_Exceptions.h"
#include "base/kstBase_Helpers.h"
#include "base/kstWebSocket_Helpers.h"
#include "protocol/kstWebSocket_Const.h"
#include "protocol/kstWebSocket_Extension_Base.h"
#include "protocol/kstWebSocket_Frame.h"
#include "transport/kstTCP_Exceptions.h"
#include "transport/kstTCP_IOHandler.h"
#include "transport/kstTCP_Server.h"

namespace kst {

namespace {

// Most room taken ahead for one frame's payload on the strength of its
// header alone.
constexpr uint64_t kReserveFrameAtMost = 1024 * 1024;

// Length of UTF-8 text in UTF-16 code units: the measure a size is compared
// with to decide whether a text is split.
size_t Utf16Length(std::string_view Text) {
  // Each byte that is not a continuation byte (10xxxxxx) starts a code point and counts one unit;
  // a four-byte lead (>= 0xF0) counts a second. For example, C3 A9 counts 1 and F0 9F 98 80 counts
  // 2.
  size_t Units = 0;
  for (unsigned char C : Text) {
    if ((C & 0xC0) != 0x80) ++Units;
    if (C >= 0xF0) ++Units;  // outside the basic plane: a surrogate pair
  }
  return Units;
}

bool IsWebSocketTransport(TwsTransport Kind) {
  // trpHixie76 is not in this set, so callers such as SendClose test for it separately.
  return Kind == trpRFC6455 || Kind == trpFlash || Kind == trpRFC8441;
}

const uint8_t* TextBytes(const std::string& Text) {
  return reinterpret_cast<const uint8_t*>(Text.data());
}

std::string_view BytesView(const uint8_t* P, size_t N) {
  return {reinterpret_cast<const char*>(P), N};
}

}  // namespace

// ------------------------------------------------------- TkstWSConnection_Base_TCP

TkstWSConnection_Base_TCP::TkstWSConnection_Base_TCP() = default;

TkstWSConnection_Base_TCP::~TkstWSConnection_Base_TCP() = default;

bool TkstWSConnection_Base_TCP::HasBufferedInput() { return InputSize() > 0; }

// Until the handshake has enabled the connection, each call only advances the handshake and resets
// any Hixie-76 reader. After that it loops over buffered input until the transport goes away, the
// connection is disconnected, or a disconnect is requested.
void TkstWSConnection_Base_TCP::ReadData(bool RequireMasked) {
  SetReaderThread();
  if (!FEnabled) {
    DoHandshake();
    if (FHixieReader) FHixieReader->Reset();
    return;
  }
  while (TransportAssigned() && !Disconnected() && !FMustDisconnect) {
    // The reader works on the runtime's input buffer in place; each step
    // consumes what it used before any event runs.
    size_t N = 0;
    const uint8_t* P = InputView(N);
    if (N == 0) {
      // At a frame boundary the owner waits; inside a frame the rest usually
      // follows at once, so wait a little for it (a wake-up ends the wait).
      if (!MidFrame() || !WaitForInput(std::max(ReadWaitMs(), 1))) break;
      P = InputView(N);
      if (N == 0) break;
    }
    // FIn and FInSize point into the runtime buffer for this step only. They are cleared again
    // after the step, so no pointer into the buffer outlives it.
    FIn = P;
    FInSize = N;
    const TwsTransport Kind = Transport();
    const TwsProtocolVersion Spec = FProtocolVersion;
    if (Kind == trpTCP) {
      ReadTCP();
    } else if (Kind == trpSSE || Kind == trpRFC8441 || Spec == spRFC8441) {
      // Nothing of ours is framed there: drop what came, or the loop would
      // never end.
      Consume(N);
    } else if (Spec == spHixie76) {
      ReadFrameHixie76();
    } else {
      ReadFrameRFC6455(RequireMasked);
    }
    FIn = nullptr;
    FInSize = 0;
  }
}

// Removes N bytes from the runtime buffer and moves the local window forward by the same amount,
// so the two stay in step. N must not exceed FInSize.
void TkstWSConnection_Base_TCP::Consume(size_t N) {
  ConsumeInput(N);
  FIn += N;
  FInSize -= N;
}

bool TkstWSConnection_Base_TCP::MidFrame() const {
  if (Transport() == trpTCP) return false;
  if (FProtocolVersion == spHixie76)
    return FHixieReader && FHixieReader->State() != TkstWSHixie76Reader::TReadState::Idle;
  // Raw TCP is never mid-frame. Hixie-76 is mid-frame once its reader leaves Idle. RFC 6455 is
  // mid-frame once the reader is past the first header byte, unless it has failed.
  return FReader && FReader->State() != TkstWSFrameReader::TReadState::Head0 && !FReader->Failed();
}

void TkstWSConnection_Base_TCP::EnsureReader(bool RequireMasked) {
  // RequireMasked gives the server role. Otherwise a connection that masks its own frames reads as
  // a client, and any other connection reads with no role.
  const TwsApplicationMode Role = RequireMasked ? appServer : FMasked ? appClient : appNone;
  // A role change takes effect between messages only.
  if (!FReader ||
      (FReaderRole != Role && FReader->State() == TkstWSFrameReader::TReadState::Head0 &&
       FReader->MessageOpcode() == opNone)) {
    FReader = std::make_unique<TkstWSFrameReader>(Role);
    FReaderRole = Role;
  }
  // Refreshed on every call, so the reader follows the current extension set.
  FReader->SetRsv1Frames(FExtensions->Rsv1Frames());
}

void TkstWSConnection_Base_TCP::ReadFrameRFC6455(bool RequireMasked) {
  EnsureReader(RequireMasked);
  // Feed returns the number of bytes it consumed. The header, payload and end callbacks below run
  // inside it, before those bytes are removed.
  Consume(FReader->Feed(FIn, FInSize, *this));
  if (FReader->Failed()) {
    const TkstWSFailure Failure = FReader->Failure();
    // A close frame that failed still passes on the code it carried, before the abort.
    if (FReader->Header().Opcode == opClose && FReader->CloseInfo().HasCode)
      SetCloseCode(FReader->CloseInfo().Code);
    return AbortConnection(Failure.Message, Failure.CloseCode);
  }
  // SinkFail only stops the reader. The failure it recorded is acted on here, once Feed has
  // returned.
  if (FSinkFailure) {
    const TkstWSFailure Failure = std::exchange(FSinkFailure, TkstWSFailure());
    return AbortConnection(Failure.Message, Failure.CloseCode);
  }
  // Delivery waits until Feed has returned and its bytes have been consumed, so events never see
  // half-consumed input.
  if (std::exchange(FFrameEnded, false)) FrameCompleted();
}

void TkstWSConnection_Base_TCP::OnFrameHeader(const TkstWSFrameHeader& H) {
  // The close code and reason are reset at every frame, data or control.
  SetCloseCode(0);
  SetCloseReason(std::string());
  if (IsControl(H.Opcode)) {
    // The data message in progress (if any) keeps its state meanwhile.
    FWSMSG = &FWSControlCode;
    FWSControlCode.Clear();
    FWSControlCode.FOpCode = H.Opcode;
  } else {
    FWSMSG = &FWSMessage;
    if (H.Opcode != opContinuation) {
      FWSMessage.Clear();
      FWSMessage.FOpCode = H.MessageOpcode;
      FTextCheck.Reset();
      // UTF-8 is checked piece by piece only for text that DeliverMessage will decode. In
      // frgOnlyFragmented mode text goes out only as fragments and is not checked.
      FCheckingText = H.MessageOpcode == opText && FFragmentedMessages != frgOnlyFragmented;
      // The inflating side belongs to this thread: no writer's lock.
      FExtensions->DecodeHeader(H.FirstByte);
    }
    // Room for the whole frame at once, so a large payload is not copied
    // over and over as its pieces arrive (bounded: the length is the
    // peer's word until the bytes are there).
    if (!H.Compressed && H.PayloadLength > 0) {
      // The reservation is capped: a header that announces 5 MiB reserves only 1 MiB past the
      // current size. The stream grows normally if more actually arrives.
      TkstMemoryStream& Stream = FWSMessage.Stream();
      Stream.Reserve(Stream.Size() +
                     static_cast<size_t>(std::min<uint64_t>(H.PayloadLength, kReserveFrameAtMost)));
    }
    // Per message, or per frame with x-webkit-deflate-frame.
    FWSMessage.FCompressed = H.Compressed;
    // A continuation frame keeps the opcode set by the frame that started the message.
    FWSMessage.FContinuation = H.Opcode == opContinuation;
  }
  FWSMSG->FFragmented = !H.Fin;
}

void TkstWSConnection_Base_TCP::OnFramePayload(const uint8_t* P, size_t N) {
  // Once a failure is recorded, later payload is dropped until the abort.
  if (FSinkFailure) return;
  if (FWSMSG == &FWSControlCode) {
    FWSControlCode.Stream().Write(P, N);
    return;
  }
  // Compressed data is not stored raw. It goes through Inflate, which appends the inflated bytes.
  if (FWSMessage.FCompressed) return Inflate(P, N, false);
  TkstMemoryStream& Stream = FWSMessage.Stream();
  Stream.Seek(0, soEnd);
  Stream.Write(P, N);
  CheckTextPiece(P, N);
}

// Returning false leaves unmasking to the reader and delivers the piece through OnFramePayload
// instead. That happens for control frames, compressed messages and after a failure. Returning
// true means the piece has been unmasked straight into the message, at its position Offset in the
// frame.
bool TkstWSConnection_Base_TCP::OnFramePayloadMasked(const uint8_t* P, size_t N,
                                                     const TkstWSMaskKey& Key, size_t Offset) {
  // Plain data is unmasked on its way into the message.
  if (FSinkFailure || FWSMSG != &FWSMessage || FWSMessage.FCompressed) return false;
  TkstMemoryStream& Stream = FWSMessage.Stream();
  const size_t Start = Stream.Size();
  // The stream grows by N first, so the unmasked bytes are written into its new tail without a
  // temporary buffer.
  Stream.SetSize(Start + N);
  Stream.Seek(0, soEnd);
  uint8_t* Plain = Stream.Memory() + Start;
  MaskPayloadTo(Plain, P, N, Key, Offset);
  CheckTextPiece(Plain, N);
  return true;
}

void TkstWSConnection_Base_TCP::CheckTextPiece(const uint8_t* P, size_t N) {
  if (FCheckingText && !FTextCheck.Feed(P, N)) SinkFail(kInvalidUTF8, kCloseInvalidPayload);
}

void TkstWSConnection_Base_TCP::OnFrameEnd() {
  // The reader stops at every frame end, so each Feed completes at most one frame for
  // ReadFrameRFC6455 to deliver.
  FReader->Stop();
  if (FSinkFailure) return;
  // An empty call with FrameEnd set flushes what the inflater still holds for this frame.
  if (FWSMSG == &FWSMessage && FWSMessage.FCompressed) Inflate(nullptr, 0, true);
  if (!FSinkFailure) FFrameEnded = true;
}

// The inflater's last flag is whether the message is final, taken from the frame's FIN bit. Output
// beyond kMaxPayloadLength raises TkstWSMessageTooBigError, which closes as too big. Any other
// inflate error closes as an invalid payload.
void TkstWSConnection_Base_TCP::Inflate(const uint8_t* P, size_t N, bool FrameEnd) {
  TkstBytes Out;
  try {
    // Reader thread only; the deflater is the writers' (message lock).
    FExtensions->InflateFramePiece(P, N, FrameEnd, !FWSMessage.FFragmented, kMaxPayloadLength, Out);
  } catch (const TkstWSMessageTooBigError& E) {
    return SinkFail(FormatText(kErrorInflatingFrame, {E.what()}), kCloseMessageTooBig);
  } catch (const std::exception& E) {
    return SinkFail(FormatText(kErrorInflatingFrame, {E.what()}), kCloseInvalidPayload);
  }
  if (Out.empty()) return;
  TkstMemoryStream& Stream = FWSMessage.Stream();
  Stream.Seek(0, soEnd);
  Stream.Write(Out);
  CheckTextPiece(Out.data(), Out.size());
}

void TkstWSConnection_Base_TCP::SinkFail(std::string Message, int CloseCode) {
  // Only the first failure is kept; later ones only stop the reader again.
  if (!FSinkFailure) FSinkFailure = TkstWSFailure{std::move(Message), CloseCode};
  FReader->Stop();
}

void TkstWSConnection_Base_TCP::FrameCompleted() {
  TkstWSMsg& Msg = *FWSMSG;
  // Control messages and other non-data opcodes go straight to DeliverMessage, whatever the
  // fragment mode.
  if (Msg.FOpCode != opText && Msg.FOpCode != opBinary) return DeliverMessage();
  switch (FFragmentedMessages.load()) {
    case frgOnlyBuffer:
      // frgOnlyBuffer gathers fragments and raises only the whole message, when the final frame
      // arrives.
      if (!Msg.FFragmented) DeliverMessage();
      break;
    case frgOnlyFragmented:
      DeliverFragment();
      break;
    case frgAll: {
      const bool Final = !Msg.FFragmented;
      DeliverFragment();
      // The whole message follows its final fragment, unless the fragment event has already
      // disconnected.
      if (Final && !Disconnected()) DeliverMessage();
      break;
    }
  }
}

void TkstWSConnection_Base_TCP::DeliverFragment() {
  TkstWSMsg& Msg = *FWSMSG;
  // Whether more frames follow, from this frame's FIN bit.
  const bool Continuation = Msg.FFragmented;
  TkstMemoryStream& Stream = Msg.Stream();
  Stream.SetPosition(0);
  if (OnFragmented) OnFragmented(this, Stream, Msg.FOpCode, Continuation);
  if (FFragmentedMessages == frgOnlyFragmented) {
    // Each event carries its own frame only.
    if (Continuation)
      Msg.FreeStream();
    else
      Msg.Clear();
  } else {
    // frgAll: the next fragment joins the end; DeliverMessage carries all.
    Stream.Seek(0, soEnd);
  }
}

void TkstWSConnection_Base_TCP::DeliverMessage() {
  TkstWSMsg& Msg = *FWSMSG;
  TkstMemoryStream& Stream = Msg.Stream();
  Stream.SetPosition(0);
  LogRecvMessage(Msg.FOpCode, Stream);
  switch (Msg.FOpCode) {
    case opText: {
      std::string Text;
      // A text checked as it arrived needs no second pass over its bytes.
      if (!DecodeTextChecked(Stream, Text, FCheckingText)) break;
      SignalMessage(Text);
      if (OnMessage) OnMessage(this, Text);
      break;
    }
    case opBinary:
      if (OnBinary) OnBinary(this, Stream);
      break;
    case opClose: {
      // The code and reason come from the RFC 6455 reader. A close reached without one carries
      // neither.
      const TkstWSCloseInfo Info = FReader ? FReader->CloseInfo() : TkstWSCloseInfo();
      if (Info.HasCode) SetCloseCode(Info.Code);
      SetCloseReason(Info.Reason);
      Msg.Clear();
      // Answered whatever CleanDisconnect says: the peer waits for it.
      const int Answer = Info.HasCode && IsAcceptedCloseCode(Info.Code) ? Info.Code : kCloseNormal;
      return Finish(std::string(), Answer, true);
    }
    case opPing:
      // The ping payload goes back unchanged as a pong.
      WriteControlFrame(opPong, Stream.Memory(), Stream.Size());
      break;
    case opPong: {
      SetLastPong(NowDateTime());
      const std::string Text = Stream.AsString();
      // The pong text is matched against the pings queued by PingDirect. An empty queue ignores
      // the pong; a mismatch aborts the connection.
      switch (QueuePingList().MatchPong(Text)) {
        case TkstThreadListQueuePings::TMatch::pmEmpty:
          break;
        case TkstThreadListQueuePings::TMatch::pmMatched:
          SignalPong(Text);
          break;
        case TkstThreadListQueuePings::TMatch::pmMismatch:
          Msg.Clear();
          return AbortConnection(kPongMismatch, kCloseNormal);
      }
      break;
    }
    default:
      break;
  }
  Msg.Clear();
}

bool TkstWSConnection_Base_TCP::DecodeTextChecked(const TkstMemoryStream& Stream, std::string& Text,
                                                  bool CheckedOnArrival) {
  const uint8_t* P = Stream.Memory();
  const size_t N = Stream.Size();
  // Strictly valid text also passes IsValidUTF8, so the strict check decides.
  const bool Valid = CheckedOnArrival ? FTextCheck.Complete() : kst::DecodeText(P, N, Text);
  if (CheckedOnArrival && Valid) Text.assign(reinterpret_cast<const char*>(P), N);
  if (!Valid) {
    Text.clear();
    AbortConnection(kInvalidUTF8, kCloseInvalidPayload);
    return false;
  }
  return true;
}

// Returns an empty string for invalid text; by then the connection has been aborted.
std::string TkstWSConnection_Base_TCP::DecodeText(const TkstMemoryStream& Stream) {
  std::string Text;
  DecodeTextChecked(Stream, Text);
  return Text;
}

// ----------------------------------------------------------------- Hixie-76

void TkstWSConnection_Base_TCP::ReadFrameHixie76() {
  // Made for the few connections that speak this protocol.
  if (!FHixieReader) FHixieReader = std::make_unique<TkstWSHixie76Reader>();
  // The callbacks OnText, OnTextEnd and OnClose run inside Feed. They only set flags, which are
  // acted on below.
  Consume(FHixieReader->Feed(FIn, FInSize, *this));
  if (FHixieReader->Failed()) {
    FWSMessage.Clear();
    const TkstWSFailure Failure = FHixieReader->Failure();
    return AbortConnection(Failure.Message, Failure.CloseCode);
  }
  if (std::exchange(FHixieTextEnded, false)) {
    // A Hixie-76 message is always text, so the opcode is set here before delivery.
    FWSMSG = &FWSMessage;
    FWSMessage.FOpCode = opText;
    DeliverMessage();
  } else if (std::exchange(FHixieClosed, false)) {
    // A Hixie-76 close is answered with the protocol's own close marker.
    Finish(std::string(), kCloseNormal, true);
  }
}

void TkstWSConnection_Base_TCP::OnText(const uint8_t* P, size_t N) {
  TkstMemoryStream& Stream = FWSMessage.Stream();
  Stream.Seek(0, soEnd);
  // Each piece is appended; the message is delivered only when OnTextEnd arrives.
  Stream.Write(P, N);
}

void TkstWSConnection_Base_TCP::OnTextEnd() {
  FHixieTextEnded = true;
  // Stops after one message, so ReadFrameHixie76 delivers it before the next one is parsed.
  FHixieReader->Stop();
}

void TkstWSConnection_Base_TCP::OnClose() {
  FHixieClosed = true;
  FHixieReader->Stop();
}

// ------------------------------------------------------------------ Raw TCP

void TkstWSConnection_Base_TCP::ReadTCP() {
  TkstWSMsg& Msg = FWSMessage;
  FWSMSG = &Msg;
  // Raw TCP data is always delivered as binary.
  Msg.FOpCode = opBinary;
  const uint8_t* P = FIn;
  const size_t N = FInSize;
  const TkstBytes& Marker = TCPEndOfFrame();
  // Without a marker there is nothing to wait for.
  const TtcpEOFScanBuffer Mode = Marker.empty() ? eofScanNone : TCPEndOfFrameScanBuffer();
  switch (Mode) {
    case eofScanNone:
      // With no marker, every read becomes one message of exactly the bytes that arrived.
      Msg.Stream().Write(P, N);
      Consume(N);
      DeliverTCP();
      break;
    case eofScanLatestBytes: {
      TkstMemoryStream& Stream = Msg.Stream();
      Stream.Seek(0, soEnd);
      Stream.Write(P, N);
      Consume(N);
      // The gathered bytes are checked, so a marker split between two reads
      // still ends the message.
      const TkstBytes& All = Stream.Bytes();
      // Only the end of the gathered bytes is compared with the marker, and a marker in the middle
      // is not seen. With a two-byte marker X Y, reads "abX" and then "Y" gather "abXY", which is
      // delivered as one message.
      if (All.size() >= Marker.size() &&
          std::equal(Marker.begin(), Marker.end(),
                     All.end() - static_cast<ptrdiff_t>(Marker.size())))
        DeliverTCP();
      else if (All.size() > kMaxPayloadLength)
        AbortConnection(kMessageTooBig, kCloseMessageTooBig);
      break;
    }
    case eofScanAllBytes: {
      TkstBytes& Buffer = Msg.FReadBuffer;
      // Only the new bytes and a marker's length before them can hold a new match.
      size_t From = Buffer.size() >= Marker.size() ? Buffer.size() - Marker.size() + 1 : 0;
      Buffer.insert(Buffer.end(), P, P + N);
      Consume(N);
      for (;;) {
        const auto It = std::search(Buffer.begin() + static_cast<ptrdiff_t>(From), Buffer.end(),
                                    Marker.begin(), Marker.end());
        if (It == Buffer.end()) break;
        // Each message runs up to and including its marker. The bytes after it stay in the buffer
        // for the next match.
        const size_t End = static_cast<size_t>(It - Buffer.begin()) + Marker.size();
        TkstMemoryStream& Stream = Msg.Stream();
        Stream.Clear();
        Stream.Write(Buffer.data(), End);
        Buffer.erase(Buffer.begin(), Buffer.begin() + static_cast<ptrdiff_t>(End));
        DeliverTCP();
        if (Disconnected()) return;
        // After a match the remaining bytes have not been scanned, so the search starts again at
        // 0.
        From = 0;
      }
      // Only bytes that are still unmatched count against the limit.
      if (Buffer.size() > kMaxPayloadLength) AbortConnection(kMessageTooBig, kCloseMessageTooBig);
      break;
    }
  }
}

void TkstWSConnection_Base_TCP::DeliverTCP() {
  TkstMemoryStream& Stream = FWSMessage.Stream();
  Stream.SetPosition(0);
  LogRecvMessage(opBinary, Stream);
  if (OnBinary) OnBinary(this, Stream);
  // The stream is freed after the event, so the next message starts empty.
  FWSMessage.FreeStream();
}

// --------------------------------------------------------- Close and failure

void TkstWSConnection_Base_TCP::AbortConnection(const std::string& Message, int CloseCode) {
  Finish(Message, CloseCode, false);
}

void TkstWSConnection_Base_TCP::Finish(const std::string& Message, int CloseCode,
                                       bool AnswerClose) {
  // Only the first caller closes. The early test saves the work, and the exchange settles a race
  // between two callers.
  if (FDoDisconnect) return;
  // A connection that is still marked connected but has no transport has nothing to close.
  if (!Disconnected() && !TransportAssigned()) return;
  if (FDoDisconnect.exchange(true)) return;
  {
    // Held from marking to sending: the connection's thread drops the TCP
    // connection once it sees the mark, and waits for FCS to do so.
    TkstLock Guard(FCS);
    SetDisconnected(true);
    if (FCleanDisconnect || AnswerClose) {
      try {
        // A close frame is sent when a clean disconnect is configured, or when this is the answer
        // to the peer's close.
        SendClose(CloseCode);
      } catch (const std::exception&) {
        // The peer may be gone already; the TCP connection is dropped anyway.
      }
    }
  }
  DisconnectPeer(false);
  // The exception comes only after the TCP connection has been dropped, so it never prevents the
  // close.
  if (!Message.empty() && FRaiseDisconnectExceptions) throw TkstWSException(Message);
}

void TkstWSConnection_Base_TCP::SendClose(int Code) {
  SetDisconnected(true);
  // Unread input is discarded, so the reader handles nothing more after the close.
  ClearInput();
  const TwsTransport Kind = Transport();
  const bool Hixie =
      Kind == trpHixie76 || (IsWebSocketTransport(Kind) && FProtocolVersion == spHixie76);
  // Hixie-76 has only a bare close marker, with no code.
  if (Hixie) return WriteFrameHixie76(std::string(), opClose);
  // Raw TCP and SSE have no close frame; the connection just drops.
  if (!IsWebSocketTransport(Kind)) return;
  WriteCloseFrame(Code);
}

void TkstWSConnection_Base_TCP::WriteCloseFrame(int Code) {
  const TkstBytes Payload = EncodeClosePayload(Code);
  WriteControlFrame(opClose, Payload.data(), Payload.size());
}

void TkstWSConnection_Base_TCP::DisconnectPeer(bool CallOnDisconnectIfClosed) {
  if (!TransportAssigned()) return;
  SetDisconnected(true);
  // Also what was queued after an earlier mark.
  ClearQueues();
  try {
    DropTransport(CallOnDisconnectIfClosed);
  } catch (const TkstTCPSilentException&) {
    // TkstTCPSilentException is swallowed unless disconnect exceptions are raised.
    if (FRaiseDisconnectExceptions) throw;
  }
}

void TkstWSConnection_Base_TCP::DoDisconnect() {
  // A connection already closing or closed is only marked again; the peer is not dropped a second
  // time.
  if (FDoDisconnect || Disconnected()) {
    SetDisconnected(true);
    return;
  }
  FDoDisconnect = true;
  SetDisconnected(true);
  DisconnectPeer(true);
}

// ------------------------------------------------------------------- Writing

void TkstWSConnection_Base_TCP::WriteTextDirect(const std::string& Text, int Size,
                                                TwsStreaming Streaming) {
  if (!FEnabled) return;
  const TwsTransport Kind = Transport();
  if (Kind == trpSSE) return WriteSSE(Text);
  if (Kind == trpTCP) return WriteRaw(TextBytes(Text), Text.size());
  const TwsProtocolVersion Spec = FProtocolVersion;
  if (Spec == spHixie76) return WriteFrameHixie76(Text, opText);
  if (Spec == spRFC8441) return;
  // The split decision uses the text's UTF-16 length; Size <= 0 never splits. For example, "héllo"
  // is 6 bytes but 5 units, so with Size 5 it goes out as a single frame.
  const bool Whole = Size <= 0 || static_cast<size_t>(Size) >= Utf16Length(Text);
  switch (Streaming) {
    case stmNone:
      // A text that fits goes out whole; a longer one is split into fragments of Size.
      if (Whole)
        WriteFrameText(Text, opText, false);
      else
        WriteFragmentsText(Text, opText, Size, false);
      break;
    case stmFirst:
      // stmFirst opens a streamed message and stmContinue adds to it; neither sets FIN. stmLast
      // ends the message with FIN.
      WriteFrameText(Text, opText, true);
      break;
    case stmContinue:
      WriteFrameText(Text, opContinuation, true);
      break;
    case stmLast:
      WriteFrameText(Text, opContinuation, false);
      break;
    case stmContinueAndLast:
      // Ends a streamed message. If it must be split, the fragments start with a continuation
      // frame, so they attach to the open message.
      if (Whole)
        WriteFrameText(Text, opContinuation, false);
      else
        WriteFragmentsText(Text, opText, Size, true);
      break;
  }
}

void TkstWSConnection_Base_TCP::WriteStreamDirect(const TkstMemoryStream& Stream, int Size,
                                                  TwsStreaming Streaming) {
  if (!FEnabled) return;
  const TwsTransport Kind = Transport();
  if (Kind == trpTCP) return WriteRaw(Stream.Memory(), Stream.Size());
  if (Kind == trpSSE) return WriteSSEBinary(Stream);
  // Binary data goes only over RFC 6455; Hixie-76 and RFC 8441 binary writes are dropped without
  // an error.
  if (FProtocolVersion != spRFC6455) return;
  const bool Whole = Size <= 0 || static_cast<size_t>(Size) >= Stream.Size();
  switch (Streaming) {
    case stmNone:
      if (Whole)
        WriteFrameStream(Stream, opBinary, false);
      else
        WriteFragmentsStream(Stream, opBinary, Size, false);
      break;
    case stmFirst:
      WriteFrameStream(Stream, opBinary, true);
      break;
    case stmContinue:
      WriteFrameStream(Stream, opContinuation, true);
      break;
    case stmLast:
      WriteFrameStream(Stream, opContinuation, false);
      break;
    case stmContinueAndLast:
      if (Whole)
        WriteFrameStream(Stream, opContinuation, false);
      else
        WriteFragmentsStream(Stream, opBinary, Size, true);
      break;
  }
}

void TkstWSConnection_Base_TCP::PingDirect(const std::string& Text) {
  const TwsTransport Kind = Transport();
  if (IsWebSocketTransport(Kind) && !FEnabled) return;  // a frame before the 101 answer
  const TkstDateTime Now = NowDateTime();
  TkstDateTime Never{};
  // Records the first ping time only while FFirstPing still holds its zero value; later pings
  // leave it alone.
  FFirstPing.compare_exchange_strong(Never, Now);
  FLastPing = Now;
  if (IsWebSocketTransport(Kind)) {
    // The ping is queued before it is written, so its pong can be matched even if the pong comes
    // back at once.
    QueuePingList().Add(std::make_shared<TkstPing>(Now, Text));
    WriteFrameText(Text, opPing, false);
  } else if (Kind == trpSSE) {
    // On SSE a ping is a text line with kSSEPingPrefix; on raw TCP it is the bare text.
    WriteSSE(kSSEPingPrefix + Text);
  } else if (Kind == trpTCP) {
    WriteRaw(TextBytes(Text), Text.size());
  }
}

void TkstWSConnection_Base_TCP::WriteFrameText(const std::string& Text, TOpcode OpCode,
                                               bool Fragmented) {
  // Control frames skip compression and fragmentation.
  if (IsControl(OpCode)) return WriteControlFrame(OpCode, TextBytes(Text), Text.size());
  WriteMessage(TextBytes(Text), Text.size(), OpCode, !Fragmented, 0, Text);
}

void TkstWSConnection_Base_TCP::WriteFrameStream(const TkstMemoryStream& Stream, TOpcode OpCode,
                                                 bool Fragmented) {
  if (IsControl(OpCode)) return WriteControlFrame(OpCode, Stream.Memory(), Stream.Size());
  WriteMessage(Stream.Memory(), Stream.Size(), OpCode, !Fragmented, 0,
               BytesView(Stream.Memory(), Stream.Size()));
}

void TkstWSConnection_Base_TCP::WriteFragmentsText(const std::string& Text, TOpcode OpCode,
                                                   int Size, bool Continuation) {
  // The split starts with a continuation frame when the fragments continue an open streamed
  // message, so they attach to it.
  WriteMessage(TextBytes(Text), Text.size(), Continuation ? opContinuation : OpCode, true,
               Size > 0 ? static_cast<size_t>(Size) : 0, Text);
}

void TkstWSConnection_Base_TCP::WriteFragmentsStream(const TkstMemoryStream& Stream, TOpcode OpCode,
                                                     int Size, bool Continuation) {
  WriteMessage(Stream.Memory(), Stream.Size(), Continuation ? opContinuation : OpCode, true,
               Size > 0 ? static_cast<size_t>(Size) : 0, BytesView(Stream.Memory(), Stream.Size()));
}

void TkstWSConnection_Base_TCP::WriteMessage(const uint8_t* P, size_t N, TOpcode FirstOp,
                                             bool Final, size_t Size, std::string_view LogPayload) {
  // The message lock keeps the frames of two messages from interleaving. FCS is taken around each
  // frame and around the read of PerFrame.
  TkstLock MessageGuard(CSIndexed(kCSWriteMessage));
  bool PerFrame = false;
  {
    TkstLock Guard(FCS);
    PerFrame = FExtensions->PerFrame();
  }
  if (PerFrame) return WriteFramesDeflated(P, N, FirstOp, Final, Size);
  TkstBytes Packed;
  bool Compressed = false;
  {
    // The deflater is guarded by the message lock alone, so a control frame
    // (a pong from the reader) never waits for a compression.
    if (TkstWSExtension_Base* Compressor = FExtensions->Compressor()) {
      try {
        // A new message must not join a streamed one still being compressed.
        if (FirstOp != opContinuation && Compressor->DeflateInProgress())
          throw TkstWSException(kStreamedMessagePending);
        Compressor->DeflatePiece(P, N, Final, Packed);
      } catch (const std::exception& E) {
        throw TkstWSException(FormatText(kErrorDeflatingFrame, {E.what()}));
      }
      Compressed = true;
      P = Packed.data();
      N = Packed.size();
    }
  }
  // RSV1 marks only the first frame of a compressed message.
  const bool Rsv1 = Compressed && FirstOp != opContinuation;
  // The split uses the compressed length. For example, N = 10 with Size 4 gives frames of 4, 4 and
  // 2. The first frame carries FirstOp, the rest are continuations, and FIN is set only on the
  // last, when Final is true.
  if (Size == 0 || N <= Size) {
    WriteFrameBytes(EncodeFirstByte(FirstOp, !Final, Rsv1), P, N);
    LogSendFrame(FirstOp, LogPayload, false);
    return;
  }
  for (size_t Offset = 0; Offset < N;) {
    const size_t Take = std::min(Size, N - Offset);
    const bool First = Offset == 0;
    const bool Last = Offset + Take == N;
    const TOpcode OpCode = First ? FirstOp : opContinuation;
    WriteFrameBytes(EncodeFirstByte(OpCode, !(Last && Final), First && Rsv1), P + Offset, Take);
    if (Compressed)
      LogSendFrame(OpCode, First ? LogPayload : std::string_view(), false);
    else
      LogSendFrame(OpCode, BytesView(P + Offset, Take), false);
    Offset += Take;
  }
}

void TkstWSConnection_Base_TCP::WriteFramesDeflated(const uint8_t* P, size_t N, TOpcode FirstOp,
                                                    bool Final, size_t Size) {
  // x-webkit-deflate-frame: every frame is compressed by itself and marked.
  const size_t Step = Size == 0 ? std::max<size_t>(N, 1) : Size;
  size_t Offset = 0;
  do {
    const size_t Take = std::min(Step, N - Offset);
    const bool Last = Offset + Take == N;
    const TOpcode OpCode = Offset == 0 ? FirstOp : opContinuation;
    TkstBytes Packed;
    try {
      TkstLock Guard(FCS);
      // Each piece is compressed as a whole message under FCS, so every frame can be inflated on
      // its own.
      FExtensions->Compressor()->DeflateMessage(P + Offset, Take, Packed);
    } catch (const std::exception& E) {
      throw TkstWSException(FormatText(kErrorDeflatingFrame, {E.what()}));
    }
    WriteFrameBytes(EncodeFirstByte(OpCode, !(Last && Final), true), Packed.data(), Packed.size());
    LogSendFrame(OpCode, BytesView(P + Offset, Take), false);
    Offset += Take;
  } while (Offset < N);
}

void TkstWSConnection_Base_TCP::WriteControlFrame(TOpcode OpCode, const uint8_t* P, size_t N) {
  // Control frames always carry FIN and never RSV1.
  WriteFrameBytes(EncodeFirstByte(OpCode, false), P, N);
  LogSendFrame(OpCode, BytesView(P, N), false);
}

namespace {

// BeginWrite on entry, EndWrite on exit; an error of EndWrite after a failed
// write must not replace the error being raised.
class TWriteScope {
 public:
  explicit TWriteScope(TkstWSConnection_Abstract& Connection) : FConnection(Connection) {
    FConnection.BeginWrite();
  }
  ~TWriteScope() {
    try {
      // Any exception from EndWrite is swallowed here; a destructor must not throw.
      FConnection.EndWrite();
    } catch (const std::exception&) {
      // Only reached when the write itself failed and is being reported.
    }
  }
  TWriteScope(const TWriteScope&) = delete;
  TWriteScope& operator=(const TWriteScope&) = delete;

 private:
  TkstWSConnection_Abstract& FConnection;
};

}  // namespace

void TkstWSConnection_Abstract::WriteBytesParts(const uint8_t* Head, size_t HeadSize,
                                                const uint8_t* Body, size_t BodySize) {
  // The default joins head and body into one buffer. TkstWSConnection_TCP overrides this to write
  // the two parts without joining them.
  WriteBytes(JoinBytes(Head, HeadSize, Body, BodySize));
}

void TkstWSConnection_Base_TCP::WriteFrameBytes(uint8_t FirstByte, const uint8_t* P, size_t N) {
  TkstLock Guard(FCS);
  try {
    TWriteScope Scope(*this);
    const bool Mask = FMasked;
    TOpcode Opcode;
    const bool Control = OpcodeFromWire(FirstByte & kOpcodeBits, Opcode) && IsControl(Opcode);
    // Masked frames need the payload copied to mask it, so only unmasked data takes the path
    // without a copy.
    if (!Mask && !Control) {
      // Unmasked data: the payload goes out from where it is, after its
      // header, without a copy into one frame buffer.
      uint8_t Head[kMaxUnmaskedHeader];
      const size_t HeadSize = EncodeUnmaskedHeader(FirstByte, N, Head);
      WriteBytesParts(Head, HeadSize, P, N);
      FlushWrite();
      return;
    }
    TkstBytes Frame;
    // 14 bytes is the largest RFC 6455 header: 2 bytes, plus 8 for the extended length, plus 4 for
    // the mask key.
    Frame.reserve(N + 14);
    TkstWSMaskKey Key{};
    // Each masked frame gets a new mask key.
    if (Mask) Key = NewMaskKey();
    AppendFrame(Frame, FirstByte, P, N, Mask ? &Key : nullptr);
    WriteBytes(Frame);
    FlushWrite();
  } catch (const std::exception& E) {
    // Any write error is rethrown as TkstWSException, with the cause in its text.
    throw TkstWSException(FormatText(kErrorWritingMessage, {E.what()}));
  }
}

void TkstWSConnection_Base_TCP::WriteRaw(const uint8_t* P, size_t N) {
  TkstLock Guard(FCS);
  try {
    TWriteScope Scope(*this);
    WriteBytes(TkstBytes(P, P + N));
    FlushWrite();
  } catch (const std::exception& E) {
    throw TkstWSException(FormatText(kErrorWritingMessage, {E.what()}));
  }
}

void TkstWSConnection_Base_TCP::WriteFrameHixie76(const std::string& Text, TOpcode Kind) {
  TkstBytes Frame;
  if (Kind == opText) {
    // Only malformed text can hold 0xFF, which would end the frame early.
    if (!AppendHixie76Text(Frame, Text))
      throw TkstWSException(FormatText(kErrorWritingMessage, {kInvalidUTF8}));
  } else if (Kind == opClose) {
    AppendHixie76Close(Frame);
  } else {
    // Any kind other than text or close writes nothing.
    return;
  }
  // The frame is built before FCS is taken, so the lock is held only for the write itself.
  TkstLock Guard(FCS);
  try {
    TWriteScope Scope(*this);
    WriteBytes(Frame);
    FlushWrite();
  } catch (const std::exception& E) {
    throw TkstWSException(FormatText(kErrorWritingMessage, {E.what()}));
  }
}

// ------------------------------------------------------------ TkstWSConnection_TCP

TkstWSConnection_TCP::TkstWSConnection_TCP() = default;

TkstWSConnection_TCP::~TkstWSConnection_TCP() = default;

void TkstWSConnection_TCP::SetTCPConnection(std::shared_ptr<TkstTCPRuntimeConnection> Connection) {
  FTCPConnection = std::move(Connection);
}

void TkstWSConnection_TCP::SetContext(const std::shared_ptr<TkstTCPContext>& Context) {
  if (!Context) return SetTCPConnection(nullptr);
  // The aliasing constructor points at the context's connection and shares the context's
  // ownership. The context therefore lives as long as this pointer does.
  SetTCPConnection(std::shared_ptr<TkstTCPRuntimeConnection>(Context, &Context->Connection()));
}

bool TkstWSConnection_TCP::HasWork() {
  // Queued writes count as work only after the handshake.
  return HasBufferedInput() || (FEnabled && HasQueuedWrites());
}

// Runs one step of the connection's thread and returns whether the thread should go on. It returns
// false once the connection has finished or the TCP connection is gone.
bool TkstWSConnection_TCP::Execute(bool RequireMasked) {
  SetReaderThread();
  if (!FTCPConnection) return false;
  TkstTCPIOHandler& Handler = FTCPConnection->IOHandler();
  const auto Finished = [this] { return Disconnected() || FMustDisconnect; };
  if (!Finished()) {
    if (!FEnabled) {
      // The handshake reads what is there; wait only when it is not done.
      ReadData(RequireMasked);
      // Blocks until more handshake bytes arrive, but only while the handshake is unfinished.
      if (!FEnabled && !Finished()) Handler.CheckForDataOnSource(kTCPInfiniteTimeout);
    } else {
      FlushQueues();
      // Read no more while the peer owes us a lot of reading: it has to
      // take what we sent first (bounded by the send time-out).
      Handler.WaitForSendRoom();
      // Blocks for input only when there is nothing buffered to read or queued to send.
      if (!HasWork()) Handler.CheckForDataOnSource(kTCPInfiniteTimeout);
      if (!Finished()) {
        // What the events of this batch write leaves in one send.
        Handler.Cork();
        try {
          ReadData(RequireMasked);
        } catch (...) {
          // The handler is uncorked on an exception as well, so what was written still goes out.
          Handler.Uncork();
          throw;
        }
        Handler.Uncork();
      }
    }
  }
  if (Finished()) {
    // A close frame being written by another thread goes out first.
    { TkstLock Barrier(FCS); }
    ClearInput();
    FTCPConnection->Disconnect(false);
    return false;
  }
  return FTCPConnection->Connected();
}

bool TkstWSConnection_TCP::GetActive() { return FTCPConnection && FTCPConnection->Connected(); }

std::string TkstWSConnection_TCP::GetIP() {
  // The peer address is cached once found. An empty result is looked up again on the next call.
  std::lock_guard Guard(FFieldsLock);
  if (FIP.empty() && FTCPConnection) FIP = FTCPConnection->Socket().PeerIP();
  return FIP;
}

std::string TkstWSConnection_TCP::GetLocalIP() {
  std::lock_guard Guard(FFieldsLock);
  if (FLocalIP.empty() && FTCPConnection) FLocalIP = FTCPConnection->Socket().IP();
  return FLocalIP;
}

int TkstWSConnection_TCP::GetLocalPort() {
  // A port of 0 is taken as not yet known and read from the socket again.
  if (FLocalPort == 0 && FTCPConnection) FLocalPort = FTCPConnection->Socket().Port();
  return FLocalPort;
}

int TkstWSConnection_TCP::GetPort() {
  if (FPort == 0 && FTCPConnection) FPort = FTCPConnection->Socket().PeerPort();
  return FPort;
}

TwsIPVersion TkstWSConnection_TCP::GetIPVersion() {
  // Not cached: read again on every call while a connection is set.
  if (FTCPConnection) FIPVersion = FTCPConnection->Socket().IPVersion();
  return FIPVersion;
}

void TkstWSConnection_TCP::BeginWrite() {
  if (!FTCPConnection) throw TkstTCPClosedSocket(kTCPClosedSocket);
  FTCPConnection->IOHandler().WriteBufferOpen();
  if (auto log = FTCPConnection->IOHandler().FindIntercept<TkstWSLogIntercept>())
    log->BeginFrameWrite();
}

void TkstWSConnection_TCP::WriteBytes(const TkstBytes& Bytes) {
  if (!FTCPConnection) throw TkstTCPClosedSocket(kTCPClosedSocket);
  FTCPConnection->IOHandler().Write(Bytes);
  // Counts the bytes handed to the handler, not the bytes the socket confirms.
  AddSendBytes(static_cast<int64_t>(Bytes.size()));
}

void TkstWSConnection_TCP::WriteBytesParts(const uint8_t* Head, size_t HeadSize,
                                           const uint8_t* Body, size_t BodySize) {
  if (!FTCPConnection) throw TkstTCPClosedSocket(kTCPClosedSocket);
  FTCPConnection->IOHandler().WriteParts(Head, HeadSize, Body, BodySize);
  AddSendBytes(static_cast<int64_t>(HeadSize + BodySize));
}

void TkstWSConnection_TCP::FlushWrite() {
  if (!FTCPConnection) throw TkstTCPClosedSocket(kTCPClosedSocket);
  FTCPConnection->IOHandler().WriteBufferFlush();
}

void TkstWSConnection_TCP::EndWrite() {
  if (!FTCPConnection) return;
  // The buffered frame goes out (and past the log) on close; the log hears
  // of the end afterwards.
  struct TEnd {
    TkstTCPIOHandler& IO;
    ~TEnd() {
      if (auto log = IO.FindIntercept<TkstWSLogIntercept>()) log->EndFrameWrite();
    }
  } end{FTCPConnection->IOHandler()};
  FTCPConnection->IOHandler().WriteBufferClose();
}

void TkstWSConnection_TCP::LogRecvMessage(TOpcode OpCode, const TkstMemoryStream& Data) {
  if (!FTCPConnection) return;
  if (auto log = FTCPConnection->IOHandler().FindIntercept<TkstWSLogIntercept>())
    log->LogRecvMessage(OpCode, std::string_view(reinterpret_cast<const char*>(Data.Memory()),
                                                 static_cast<size_t>(Data.Size())));
}

void TkstWSConnection_TCP::LogSendFrame(TOpcode OpCode, std::string_view Payload, bool Fragment) {
  if (!FTCPConnection) return;
  if (auto log = FTCPConnection->IOHandler().FindIntercept<TkstWSLogIntercept>())
    log->LogSendFrame(OpCode, Payload, Fragment);
}

void TkstWSConnection_TCP::WakeReader() {
  if (FTCPConnection) FTCPConnection->IOHandler().Wake();
}

size_t TkstWSConnection_TCP::InputSize() {
  return FTCPConnection ? FTCPConnection->IOHandler().InputBuffer().Size() : 0;
}

const uint8_t* TkstWSConnection_TCP::InputView(size_t& N) {
  if (!FTCPConnection) {
    N = 0;
    return nullptr;
  }
  TkstTCPBuffer& Input = FTCPConnection->IOHandler().InputBuffer();
  N = Input.Size();
  return Input.Data();
}

void TkstWSConnection_TCP::ConsumeInput(size_t N) {
  if (!FTCPConnection || N == 0) return;
  FTCPConnection->IOHandler().InputBuffer().Remove(N);
  // Received bytes are counted when they are consumed, not when they arrive.
  AddRecBytes(static_cast<int64_t>(N));
}

void TkstWSConnection_TCP::ClearInput() {
  if (FTCPConnection) FTCPConnection->IOHandler().InputBuffer().Clear();
}

bool TkstWSConnection_TCP::WaitForInput(int TimeoutMs) {
  // With no connection set there is nothing to wait for, and it returns false at once.
  return FTCPConnection && FTCPConnection->IOHandler().CheckForDataOnSource(TimeoutMs);
}

void TkstWSConnection_TCP::DropTransport(bool CallOnDisconnectIfClosed) {
  TkstTCPIOHandler& Handler = FTCPConnection->IOHandler();
  Handler.WriteBufferClear();
  Handler.InputBuffer().Clear();
  // An already closed connection has told its status handler when it closed.
  if (!CallOnDisconnectIfClosed || Handler.Opened()) FTCPConnection->Disconnect(false);
}

}  // namespace kst
