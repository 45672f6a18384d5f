#pragma once
// permessage-deflate (RFC 7692): offer parsing, the reply text and the
// deflate parameters of this end. The server-window parameter is recognised
// and answered as "serv_max_window_bits" only; "server_max_window_bits" is
// ignored like any unknown parameter. Settings configured here but not offered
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
