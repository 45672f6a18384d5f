#pragma once
// Enumerations shared by every layer. Order of values is fixed: they are
// stored and compared as numbers.

#include <cstdint>
#include <vector>

namespace kst {

using TkstBytes = std::vector<uint8_t>;

// On which thread an event handler runs.
enum TwsNotifyEvent : uint8_t { neNoSync, neAsynchronous, neSynchronous };

// WebSocket opcodes in their logical order; wire values live in the codec.
enum TOpcode : uint8_t { opContinuation, opText, opBinary, opClose, opPing, opPong, opNone };

// How a connection talks, set once it is classified.
enum TwsTransport : uint8_t {
  trpUndefined,
  trpRFC6455,
  trpHixie76,
  trpFlash,
  trpSSE,
  trpTCP,
  trpHTTP,
  trpRFC8441,
  trpHTTP2,
  trpUDP,
  trpQUIC
};

enum TwsProtocolVersion : uint8_t { spRFC6455, spHixie76, spRFC8441 };

enum TwsIPVersion : uint8_t { ipV4, ipV6 };

// Which fragmented messages reach the application.
enum TwsFragmentedMessages : uint8_t { frgOnlyBuffer, frgOnlyFragmented, frgAll };

// Role of one piece of a streamed message.
enum TwsStreaming : uint8_t { stmNone, stmFirst, stmContinue, stmLast, stmContinueAndLast };

// Queueing level of outgoing messages.
enum TwsQueueMsgLevels : uint8_t { qmNone, qmLevel0, qmLevel1, qmLevel2 };

// End-of-frame scanning for raw TCP connections.
enum TtcpEOFScanBuffer : uint8_t { eofScanNone, eofScanLatestBytes, eofScanAllBytes };

}  // namespace kst
