#pragma once
// Fixed texts and numbers of the WebSocket protocol layer: close codes, the
// messages a failed connection reports, extension names and parameters.

#include <cstddef>
#include <cstdint>
#include <string>

namespace kst {

// Appended to Sec-WebSocket-Key before hashing it into Sec-WebSocket-Accept.
inline constexpr char kWebSocketGUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Close codes this side sends or checks.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseUnsupportedData = 1003;
inline constexpr int kCloseNoStatus = 1005;
inline constexpr int kCloseAbnormal = 1006;
inline constexpr int kCloseInvalidPayload = 1007;
inline constexpr int kClosePolicyViolation = 1008;
inline constexpr int kCloseMessageTooBig = 1009;
inline constexpr int kCloseInternalError = 1011;

// Largest payload a frame (and a joined or inflated message) may have: the
// length must fit a signed 32-bit number.
inline constexpr uint64_t kMaxPayloadLength = 2147483647;
// Control frames carry at most this many payload bytes.
inline constexpr size_t kMaxControlPayload = 125;

// A digest the library could not compute.
inline constexpr char kDigestFailed[] = "Digest failed";

// Frame reader failures.
inline constexpr char kInvalidControlOptCode[] = "Invalid Control OptCode";
inline constexpr char kInvalidRSV[] = "Invalid value of RSV while no Extension Negotiated";
inline constexpr char kInvalidRSVForExtension[] =
    "Invalid value of RSV for the negotiated Extension";
inline constexpr char kControlFragmented[] = "Control Message must not be fragmented";
inline constexpr char kControlTooLong[] =
    "Control frames are only allowed to have payload up to and including 125 octets";
inline constexpr char kNotMasked[] = "Message is not masked";
inline constexpr char kMaskedFromServer[] = "Message is masked";
inline constexpr char kInvalidClosePayloadLength[] = "Invalid Payload length for close code";
inline constexpr char kInvalidCloseCode[] = "Invalid close code";
inline constexpr char kInvalidUTF8[] = "Invalid UTF8 message";
inline constexpr char kContinuationWithoutMessage[] =
    "Unfragmented message after continuation frame with FIN";
inline constexpr char kTextAfterUnfinished[] =
    "OpCode error, received opText after Continuation not finished";
inline constexpr char kBinaryAfterUnfinished[] =
    "OpCode error, received opBinary after Continuation not finished";
inline constexpr char kFrameTooBig[] = "Frame too big";
inline constexpr char kMessageTooBig[] = "Message too big";

// Texts the connection's read and write paths wrap errors in (%s: inner message).
inline constexpr char kPongMismatch[] = "Received Pong is different from Sent Ping";
inline constexpr char kErrorDeflatingFrame[] = "Error Deflating Frame: %s";
inline constexpr char kErrorInflatingFrame[] = "Error Inflating Frame: %s";
inline constexpr char kErrorWritingMessage[] = "Error writing message %s.";

// Compression.
inline constexpr char kZLibError[] = "ZLib Error (%d)";
inline constexpr char kInvalidWindowBits[] = "Invalid Value for WindowBits %d";
inline constexpr char kStreamedMessagePending[] = "A streamed message is still being compressed";
inline constexpr char kNotAnInteger[] = "' is not a valid integer value";

// Extension negotiation.
inline constexpr char kExtensionsHeader[] = "Sec-WebSocket-Extensions: ";
inline constexpr char kPerMessageDeflate[] = "permessage-deflate";
inline constexpr char kPerMessageDeflateClient[] = "permessage-deflate; client_max_window_bits";
inline constexpr char kDeflateFrame[] = "x-webkit-deflate-frame";
inline constexpr char kClientMaxWindowBits[] = "client_max_window_bits";
inline constexpr char kClientNoContextTakeover[] = "client_no_context_takeover";
// The server-window parameter: this system's own spelling, and the RFC 7692
// one, which is answered under its own name.
inline constexpr char kServMaxWindowBits[] = "serv_max_window_bits";
inline constexpr char kServerMaxWindowBits[] = "server_max_window_bits";
inline constexpr char kServerNoContextTakeover[] = "server_no_context_takeover";

// Opcode names for the traffic log.
inline constexpr char kOpcodeContinuation[] = "continuation";
inline constexpr char kOpcodeText[] = "text";
inline constexpr char kOpcodeBinary[] = "binary";
inline constexpr char kOpcodeClose[] = "close";
inline constexpr char kOpcodePing[] = "ping";
inline constexpr char kOpcodePong[] = "pong";
inline constexpr char kOpcodeNone[] = "none";

}  // namespace kst
