#pragma once
// A small blocking WebSocket client for loopback tests: connects, sends an
// upgrade request, then sends masked frames and reads the server's frames.
// Every read waits at most the given time (20 s by default), so a test that
// goes wrong fails instead of hanging. Plain TCP only; one thread uses it.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kst::test {

inline constexpr auto kWSClientWait = std::chrono::milliseconds(20000);
// The sample key of RFC 6455; its accept value is below.
inline constexpr char kWSSampleKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr char kWSSampleAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Wire opcodes.
inline constexpr uint8_t kWSOpContinuation = 0x0;
inline constexpr uint8_t kWSOpText = 0x1;
inline constexpr uint8_t kWSOpBinary = 0x2;
inline constexpr uint8_t kWSOpClose = 0x8;
inline constexpr uint8_t kWSOpPing = 0x9;
inline constexpr uint8_t kWSOpPong = 0xA;

struct TkstTestWSFrame {
  uint8_t Opcode = 0;
  bool Fin = false;
  bool Rsv1 = false;
  bool Masked = false;
  std::string Payload;  // unmasked
  // The close code of a close frame with a payload, else -1.
  int CloseCode() const;
};

// The bytes of one frame; a mask key is used when Masked.
std::string EncodeTestFrame(uint8_t Opcode, const std::string& Payload, bool Fin = true,
                            bool Masked = true, bool Rsv1 = false);

class TkstTestWSClient {
 public:
  TkstTestWSClient() = default;
  ~TkstTestWSClient();
  TkstTestWSClient(const TkstTestWSClient&) = delete;
  TkstTestWSClient& operator=(const TkstTestWSClient&) = delete;

  // Opens a TCP connection; false when it could not.
  bool Connect(const std::string& IP, uint16_t Port);
  bool Connected() const { return FFd >= 0; }
  int Fd() const { return FFd; }

  // The upgrade request Handshake sends (without its final empty line).
  static std::string UpgradeRequest(const std::string& Path, const std::string& Protocols = {},
                                    const std::string& Extensions = {},
                                    const std::vector<std::string>& ExtraHeaders = {});
  // Sends UpgradeRequest and reads the response head. Returns the status code,
  // 0 when no complete head arrived. Bytes after the head stay buffered for
  // ReadFrame.
  int Handshake(const std::string& Path = "/", const std::string& Protocols = {},
                const std::string& Extensions = {},
                const std::vector<std::string>& ExtraHeaders = {});
  // Reads a response head (up to the empty line); the status code or 0.
  int ReadResponseHead(std::chrono::milliseconds Timeout = kWSClientWait);
  const std::string& ResponseHead() const { return FResponseHead; }
  // Value of the first response header named Name (any case), or empty.
  std::string ResponseHeader(const std::string& Name) const;

  void SendRaw(const std::string& Bytes);
  void SendFrame(uint8_t Opcode, const std::string& Payload, bool Fin = true, bool Masked = true,
                 bool Rsv1 = false);
  void SendText(const std::string& Text) { SendFrame(kWSOpText, Text); }
  void SendBinary(const std::string& Data) { SendFrame(kWSOpBinary, Data); }
  void SendPing(const std::string& Data) { SendFrame(kWSOpPing, Data); }
  // A close frame with Code (none when Code < 0) and Reason.
  void SendClose(int Code = 1000, const std::string& Reason = {});

  // Reads one frame; false when the peer closed, the bytes are no frame, or
  // the wait ran out.
  bool ReadFrame(TkstTestWSFrame& Frame, std::chrono::milliseconds Timeout = kWSClientWait);
  // Reads frames until a text or binary one (answering nothing); false as ReadFrame.
  bool ReadMessage(TkstTestWSFrame& Frame, std::chrono::milliseconds Timeout = kWSClientWait);
  // Up to Count bytes (buffered first), as they arrive within the wait.
  std::string RecvRaw(size_t Count, std::chrono::milliseconds Timeout = kWSClientWait);
  // Whatever arrives until the peer closes or the wait runs out.
  std::string RecvAll(std::chrono::milliseconds Timeout = kWSClientWait);
  // Waits until the peer closes (end of stream or reset), discarding what
  // arrives; false when the wait ran out first.
  bool WaitClosed(std::chrono::milliseconds Timeout = kWSClientWait);
  // True when the peer has closed, looking only at what is there now.
  bool PeerClosedNow();
  // Shuts the connection down (FIN) and closes it.
  void Close();
  // Closes with a reset instead of a FIN.
  void Reset();

 private:
  // Appends what arrives to FBuffer; false when the peer closed or failed.
  // Waits up to TimeoutMs (< 0: not at all) for the first byte.
  bool Fill(int TimeoutMs);

  int FFd = -1;
  bool FPeerClosed = false;
  std::string FBuffer;  // received, not yet consumed
  std::string FResponseHead;
};

}  // namespace kst::test
