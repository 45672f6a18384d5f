/*
 * Keeps one server's WebSocket client link to a balancer node. Start launches a thread that
 * connects once, and again every LoadBalancer.AutoRestart seconds while unlinked, until Stop. On
 * connect, Connected sends the server's GUID, its bindings and each enabled connection, then the
 * ready text. Texts and binaries from the balancer are parsed and carried out as local broadcasts
 * or writes. FLinked spans from Connected to the next disconnect, and errors go to
 * OnLoadBalancerError unless the server is being destroyed.
 */
#include "balancing/kstWebSocket_LoadBalancer_Server.h"

#include <chrono>

namespace kst {

namespace {
// Milliseconds, assigned to the client's WriteTimeout.
constexpr int kLinkWriteTimeoutMs = 10000;
}  // namespace

TkstWSLoadBalancerClient::TkstWSLoadBalancerClient(TkstWSServer_Base& Server)
    : FServer(Server), FClient(std::make_unique<TkstWSClient>()) {
  TkstWSClient& client = *FClient;
  // Connection threads send their reports over the link: a balancer that
  // stops reading must not hold them for ever.
  client.WriteTimeout = kLinkWriteTimeoutMs;
  client.OnConnect = [this](TkstTCPConnection_Base*) { Connected(); };
  client.OnDisconnect = [this](TkstTCPConnection_Base*, int) {
    // The exchange lets a disconnect raise the event only after Connected set FLinked, and only
    // once; a failed attempt stays silent.
    if (!FLinked.exchange(false)) return;
    if (!FServer.IsDestroying() && FServer.OnLoadBalancerDisconnect)
      FServer.OnLoadBalancerDisconnect(&FServer);
  };
  client.OnMessage = [this](TkstTCPConnection_Base*, const std::string& Text) { Received(Text); };
  client.OnBinary = [this](TkstTCPConnection_Base*, TkstMemoryStream& Data) {
    ReceivedBinary(Data);
  };
  // A fragment is handled like a whole message of its kind.
  client.OnFragmented = [this](TkstTCPConnection_Base*, TkstMemoryStream& Data, TOpcode OpCode,
                               bool) {
    // The continuation flag is ignored: a text fragment is parsed as a string, and any other
    // opcode goes the binary way.
    if (OpCode == opText)
      Received(Data.AsString());
    else
      ReceivedBinary(Data);
  };
  client.OnError = [this](TkstTCPConnection_Base*, const std::string& Text) { RaiseError(Text); };
  client.OnException = [this](TkstTCPConnection_Base*, const std::exception& E) {
    RaiseError(E.what());
  };
}

TkstWSLoadBalancerClient::~TkstWSLoadBalancerClient() { Stop(); }

void TkstWSLoadBalancerClient::Start() {
  std::lock_guard guard(FLock);
  // A second Start while running does nothing.
  if (FRunning) return;
  FRunning = true;
  FThread = std::thread([this] { Run(); });
}

void TkstWSLoadBalancerClient::Stop() {
  // The thread is moved out under the lock and joined after it is released, because Run needs
  // FLock to see FRunning turn false.
  std::thread thread;
  {
    std::lock_guard guard(FLock);
    FRunning = false;
    thread.swap(FThread);
  }
  // Wakes a Run that is waiting out its period, so Stop does not wait up to AutoRestart seconds.
  FWake.notify_all();
  if (thread.joinable()) thread.join();
  // Disconnecting after the join means Run cannot begin a new Connect afterwards.
  FClient->Disconnect();
  FLinked = false;
}

void TkstWSLoadBalancerClient::Run() {
  // Held throughout, except during the connect attempt and the waits, which release it for Start
  // and Stop.
  std::unique_lock lock(FLock);
  bool first = true;
  while (FRunning) {
    // Re-read on each pass. For example, with AutoRestart 5 an unlinked server retries about every
    // 5 seconds plus the attempt's own time; with 0 only the first attempt is made.
    const int period = FServer.LoadBalancer.AutoRestart;
    if (!FLinked && (first || period > 0)) {
      first = false;
      // Released so Stop is not blocked by a slow Connect; Connected may run on the client's
      // thread meanwhile.
      lock.unlock();
      try {
        FClient->Host = FServer.LoadBalancer.Host;
        FClient->Port = static_cast<uint16_t>(FServer.LoadBalancer.Port.load());
        FClient->Options.Parameters = kLBClientPath;
        FClient->Connect();
      } catch (const std::exception& E) {
        RaiseError(E.what());
      }
      lock.lock();
    }
    // Without AutoRestart the one attempt was all; wait for the stop.
    if (period > 0)
      FWake.wait_for(lock, std::chrono::seconds(period), [this] { return !FRunning; });
    else
      FWake.wait(lock, [this] { return !FRunning; });
  }
}

// Returns the client's WriteData result; a thrown exception becomes an error event and false.
bool TkstWSLoadBalancerClient::Send(const std::string& Text) {
  try {
    return FClient->WriteData(Text);
  } catch (const std::exception& E) {
    RaiseError(E.what());
    return false;
  }
}

void TkstWSLoadBalancerClient::Connected() {
  // No events once the server's destruction has begun (it stops the link
  // first, so the server is whole until then).
  if (FServer.IsDestroying()) return;
  // Linked from here on: a broadcast made while the report is under way is
  // relayed already (the balancer relays it back here too).
  FLinked = true;
  if (FServer.OnLoadBalancerConnect) FServer.OnLoadBalancerConnect(&FServer);
  // The server-data text carries LoadBalancer.Guid, which the node stores as this server's Guid.
  Send(TkstWSLoadBalancerServerData{FServer.LoadBalancer.Guid}.Text());
  if (FServer.LoadBalancer.AutoRegisterBindings) {
    auto& bindings = FServer.Bindings();
    // A binding whose port equals the SSL port is sent with the flag true; with SSL port 443, a
    // binding on 443 is flagged and one on 80 is not.
    const int sslPort = FServer.SSLOptions().Port;
    for (size_t i = 0; i < bindings.Count(); ++i)
      Send(TkstWSLoadBalancerServerBinding{bindings[i].IP(), bindings[i].Port(),
                                           sslPort == bindings[i].Port()}
               .Text());
  }
  // The bindings configured in LoadBalancer.Bindings follow the automatic ones.
  for (const auto& binding : LoadBalancerBindings(FServer.LoadBalancer.Bindings))
    Send(binding.Text());
  // Copied under the registry lock, reported after it.
  std::vector<std::shared_ptr<TkstWSConnectionServer>> connections;
  {
    // LockList and UnLockList are paired by hand: the catch unlocks before rethrowing, so a
    // failure while collecting does not leave the list locked.
    auto& list = FServer.LockList();
    try {
      // Only enabled WebSocket server connections are collected; the shared_ptrs keep them alive
      // for reporting once the lock is gone.
      for (const auto& context : list)
        if (auto c = context->DataAs<TkstWSConnectionServer>(); c && c->Enabled())
          connections.push_back(c);
    } catch (...) {
      FServer.UnLockList();
      throw;
    }
    FServer.UnLockList();
  }
  // Each report is caught on its own, so one failing connection does not stop the rest or the
  // ready text.
  for (const auto& connection : connections) {
    try {
      ReportConnection(*connection, true);
    } catch (const std::exception& E) {
      RaiseError(E.what());
    }
  }
  // Ready goes last, after every report, and the node marks the link Ready when it arrives.
  Send(kLBServerReady);
}

// Active false reports a closed connection, which the node then removes. The subscriptions are
// joined by newlines: channels a and b give a, newline, b, and none gives an empty Channel.
void TkstWSLoadBalancerClient::ReportConnection(TkstWSConnectionServer& Connection, bool Active) {
  TkstWSLoadBalancerClientConnection message;
  message.Active = Active;
  message.Guid = Connection.Guid();
  message.IP = Connection.GetIP();
  message.Protocol = Connection.Protocol();
  for (const auto& channel : Connection.Subscriptions()) {
    if (!message.Channel.empty()) message.Channel += "\n";
    message.Channel += channel;
  }
  Send(message.Text());
}

bool TkstWSLoadBalancerClient::SendText(const std::string& Guid, const std::string& Text,
                                        const std::string& Channel, const std::string& Protocol,
                                        const std::string& Exclude, const std::string& Include) {
  // Aggregate order places Include before Exclude, the reverse of the parameter order.
  TkstWSLoadBalancerMessage message{Guid, Channel, Protocol, Include, Exclude, Text};
  std::string wire;
  try {
    wire = message.Write();
  } catch (const std::exception& E) {
    // Refused rather than sent with a length that reads back wrongly.
    RaiseError(E.what());
    return false;
  }
  return Send(wire);
}

bool TkstWSLoadBalancerClient::SendBinary(const std::string& Guid, const TkstMemoryStream& Data) {
  // The binary is written to the client directly rather than through Send, with the same error
  // handling.
  TkstWSLoadBalancerBinary message{Guid, Data.Bytes()};
  try {
    return FClient->WriteData(TkstMemoryStream(message.Write()));
  } catch (const std::exception& E) {
    RaiseError(E.what());
    return false;
  }
}

void TkstWSLoadBalancerClient::Received(const std::string& Text) {
  TkstWSLoadBalancerMessage message;
  if (!TkstWSLoadBalancerMessage::Read(Text, message)) return;
  // An empty Guid is a broadcast that applies the message's filters here; otherwise the text is
  // written to that one local client.
  if (message.Guid.empty())
    FServer.LocalBroadcast(message.Text, message.Channel, message.Protocol, message.Exclude,
                           message.Include);
  else
    FServer.LocalWriteData(message.Guid, message.Text);
}

void TkstWSLoadBalancerClient::ReceivedBinary(const TkstMemoryStream& Data) {
  TkstWSLoadBalancerBinary message;
  if (!TkstWSLoadBalancerBinary::Read(Data.Bytes(), message)) return;
  // Only Data is moved out; message.Guid stays valid for the choice below.
  const TkstMemoryStream stream(std::move(message.Data));
  if (message.Guid.empty())
    FServer.LocalBroadcast(stream);
  else
    FServer.LocalWriteData(message.Guid, stream);
}

void TkstWSLoadBalancerClient::RaiseError(const std::string& Text) {
  // Silent while the server is being destroyed, as are the connect and disconnect events.
  if (!FServer.IsDestroying() && FServer.OnLoadBalancerError)
    FServer.OnLoadBalancerError(&FServer, Text);
}

std::shared_ptr<TkstWSLoadBalancerClient> AttachLoadBalancer(TkstWSServer_Base& Server) {
  // Reuses a link of this type; a link of another type casts to null and is replaced by the new
  // one.
  auto existing = std::dynamic_pointer_cast<TkstWSLoadBalancerClient>(Server.LoadBalancerLink());
  if (existing) return existing;
  auto link = std::make_shared<TkstWSLoadBalancerClient>(Server);
  Server.SetLoadBalancerLink(link);
  return link;
}

}  // namespace kst
