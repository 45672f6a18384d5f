#pragma once
// permessage-deflate (RFC 7692): offer parsing, the reply text and the
// deflate parameters of this end. The server-window parameter is recognised
// under this system's own name "serv_max_window_bits" and under the RFC 7692
// name "server_max_window_bits", and answered under the name it came with: an
// RFC 7692 client that limits our window fails the connection (or cannot
// inflate our messages) unless the answer confirms the limit. An offer whose
// server_max_window_bits is missing its value or lies outside 8..15 is
// declined, so a later offer may be taken. Settings configured here but not offered
// by the client are not announced; they only ever make our own output more
// conservative (a smaller window, no context takeover), which every peer reads.
// Only a no-context-takeover the negotiation settled for the peer's direction
// lets the inflate stream be reset between messages.

#include <string>

#include "protocol/kstWebSocket_Extension_Base.h"

namespace kst {

class TkstWSExtension_PerMessage_Deflate : public TkstWSExtension_Base {
 public:
  void Assign(const TkstWSExtension_Base& Source) override;
  bool DecodeExtension(const std::string& Item) override;
  std::string GetName() const override;
  std::string GetOffer() const override;

  int ServerMaxWindowBits() const { return FServerMaxWindowBits; }
  // 8..15, else TkstWSException "Invalid Value for WindowBits %d" and no change.
  void SetServerMaxWindowBits(int Value);
  int ClientMaxWindowBits() const { return FClientMaxWindowBits; }
  void SetClientMaxWindowBits(int Value);
  bool ServerNoContextTakeOver() const { return FServerNoContextTakeOver; }
  void SetServerNoContextTakeOver(bool Value) { FServerNoContextTakeOver = Value; }
  bool ClientNoContextTakeOver() const { return FClientNoContextTakeOver; }
  void SetClientNoContextTakeOver(bool Value) { FClientNoContextTakeOver = Value; }
  int MemLevel() const { return FMemLevel; }
  void SetMemLevel(int Value) { FMemLevel = Value; }

 protected:
  TDeflateParams DeflateParams() const override;
  bool PeerContextTakeover() const override { return !FPeerNoContextTakeOver; }

 private:
  int FServerMaxWindowBits = 15;
  bool FServerNoContextTakeOver = false;
  int FClientMaxWindowBits = 15;
  bool FClientNoContextTakeOver = false;
  int FMemLevel = 9;
  // The last negotiation settled no context takeover for what the peer sends.
  bool FPeerNoContextTakeOver = false;
};

}  // namespace kst
