/*
 * Tests TkstTCPSocketHandle on real sockets: keep-alive, send timeout and Nagle options read back
 * through getsockopt, IP version rules, bind errors and port ranges. It also tests reserving the
 * descriptor table, checked through /proc/self/status, and the kinds, codes and clones of TCP
 * exceptions.
 */
#include "transport/kstTCP_Socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <fstream>
#include <string>

#include "kstTCP_TestSupport.h"
#include "transport/kstTCP_Exceptions.h"

namespace kst {
namespace {

// value starts at -1, which stays when getsockopt writes nothing.
int IntOption(int Fd, int Level, int Option) {
  int value = -1;
  socklen_t length = sizeof value;
  getsockopt(Fd, Level, Option, &value, &length);
  return value;
}

TEST(TCPSocketHandle, KeepAliveTakesWholeSecondsOfAtLeastOne) {
  struct Case {
    int TimeMs, IntervalMs, IdleSeconds, IntervalSeconds;
  };
  // Milliseconds become whole seconds, truncated, with a minimum of 1. For example 7200000 gives
  // 7200, 1500 gives 1, 2999 gives 2, and 999, 0, -5 and 500 each give 1.
  const Case cases[] = {
      {7200000, 1000, 7200, 1}, {1500, 2999, 1, 2}, {999, 0, 1, 1}, {-5, 500, 1, 1}};
  for (const Case& c : cases) {
    auto [accepted, client] = test::TcpPair();
    TkstTCPSocketHandle socket(accepted.Release());
    socket.SetKeepAliveValues(true, c.TimeMs, c.IntervalMs);
    EXPECT_EQ(IntOption(socket.Handle(), SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(IntOption(socket.Handle(), IPPROTO_TCP, TCP_KEEPIDLE), c.IdleSeconds) << c.TimeMs;
    EXPECT_EQ(IntOption(socket.Handle(), IPPROTO_TCP, TCP_KEEPINTVL), c.IntervalSeconds)
        << c.IntervalMs;
    socket.SetKeepAliveValues(false, c.TimeMs, c.IntervalMs);
    EXPECT_EQ(IntOption(socket.Handle(), SOL_SOCKET, SO_KEEPALIVE), 0);
  }
}

// 1500 ms must read back as 1 s plus about 500000 us. Turning Nagle off sets TCP_NODELAY, and
// turning it on clears it.
TEST(TCPSocketHandle, SendTimeOutAndNagleOptions) {
  auto [accepted, client] = test::TcpPair();
  TkstTCPSocketHandle socket(accepted.Release());
  socket.SetSockOpt(SOL_SOCKET, SO_SNDTIMEO, 1500);  // milliseconds, as the callers give it
  timeval time{};
  socklen_t length = sizeof time;
  ASSERT_EQ(getsockopt(socket.Handle(), SOL_SOCKET, SO_SNDTIMEO, &time, &length), 0);
  EXPECT_EQ(time.tv_sec, 1);
  EXPECT_GE(time.tv_usec, 490000);  // the kernel rounds to its tick
  EXPECT_LE(time.tv_usec, 510000);
  socket.SetNagle(false);
  EXPECT_NE(IntOption(socket.Handle(), IPPROTO_TCP, TCP_NODELAY), 0);
  socket.SetNagle(true);
  EXPECT_EQ(IntOption(socket.Handle(), IPPROTO_TCP, TCP_NODELAY), 0);
}

TEST(TCPSocketHandle, SendTimeOutEndsAWriteToAPeerThatDoesNotRead) {
  auto [accepted, client] = test::TcpPair();
  TkstTCPSocketHandle socket(accepted.Release());
  socket.SetSendTimeout(100);
  // A 1 MiB block sent up to 1000 times fills the peer's buffers. The 100 ms timeout must then end
  // Send with a TkstTCPSocketError carrying ETIMEDOUT.
  const std::string block(1 << 20, 'x');
  try {
    for (int i = 0; i < 1000; ++i)
      socket.Send(reinterpret_cast<const uint8_t*>(block.data()), block.size());
    FAIL() << "the peer's buffers never filled";
  } catch (const TkstTCPSocketError& E) {
    EXPECT_EQ(E.ErrorCode(), ETIMEDOUT);
  }
}

TEST(TCPSocketHandle, IPVersionIsFixedWhileTheSocketIsOpen) {
  TkstTCPSocketHandle binding;
  binding.SetIPVersion(ipV6);
  binding.SetIPVersion(ipV4);
  binding.SetIP("127.0.0.1");
  binding.AllocateSocket();
  EXPECT_THROW(binding.SetIPVersion(ipV6), TkstTCPCannotSetIPVersionWhenConnected);
  // Setting the version the open socket already has does not throw.
  EXPECT_NO_THROW(binding.SetIPVersion(ipV4));
  binding.CloseSocket();
  EXPECT_FALSE(binding.HandleAllocated());
  EXPECT_NO_THROW(binding.SetIPVersion(ipV6));
}

// A busy port throws TkstTCPCouldNotBindSocket with EADDRINUSE. A range holding only a busy port
// throws TkstTCPCanNotBindPortInRange, and a reversed range (10 to 9) throws
// TkstTCPInvalidPortRange. An unparsable address, or a Bind before AllocateSocket, throws
// TkstTCPSocketHandleError.
TEST(TCPSocketHandle, BindFailuresAreTheirOwnClasses) {
  TkstTCPSocketHandle first;
  first.SetIP("127.0.0.1");
  first.AllocateSocket();
  first.Bind();
  first.Listen(1);
  ASSERT_NE(first.Port(), 0) << "port 0 reports the port the kernel chose";

  TkstTCPSocketHandle second;
  second.SetIP("127.0.0.1");
  second.SetPort(first.Port());
  second.AllocateSocket();
  try {
    second.Bind();
    FAIL() << "bound twice";
  } catch (const TkstTCPCouldNotBindSocket& E) {
    EXPECT_EQ(E.ErrorCode(), EADDRINUSE);
    EXPECT_STREQ(E.what(), "Could not bind socket. Address and port are already in use.");
  }

  TkstTCPSocketHandle ranged;
  ranged.SetIP("127.0.0.1");
  ranged.SetPortRange(first.Port(), first.Port());
  ranged.AllocateSocket();
  EXPECT_THROW(ranged.Bind(), TkstTCPCanNotBindPortInRange);
  ranged.SetPortRange(10, 9);
  EXPECT_THROW(ranged.Bind(), TkstTCPInvalidPortRange);

  TkstTCPSocketHandle nonsense;
  nonsense.SetIP("300.1.2.3");
  nonsense.AllocateSocket();
  EXPECT_THROW(nonsense.Bind(), TkstTCPSocketHandleError);

  TkstTCPSocketHandle unallocated;
  EXPECT_THROW(unallocated.Bind(), TkstTCPSocketHandleError);
}

TEST(TCPSocketHandle, PortRangeTakesAFreePortOfTheRange) {
  TkstTCPSocketHandle taken;
  taken.SetIP("127.0.0.1");
  taken.AllocateSocket();
  taken.Bind();
  const uint16_t busy = taken.Port();
  // Skips when busy + 50 would pass 65535 and overflow the uint16_t range.
  if (busy > 65535 - 50) GTEST_SKIP() << "no ports above the busy one";
  TkstTCPSocketHandle ranged;
  ranged.SetIP("127.0.0.1");
  ranged.SetPortRange(busy, static_cast<uint16_t>(busy + 50));
  ranged.AllocateSocket();
  ranged.Bind();
  EXPECT_GT(ranged.Port(), busy);
  EXPECT_LE(ranged.Port(), busy + 50);
}

// The kernel's current size of this process's descriptor table.
size_t DescriptorTableSize() {
  // Reads the "FDSize:" line. substr(7) drops those 7 characters, and stoul skips the whitespace
  // that follows. Returns 0 when no such line is found.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("FDSize:", 0) == 0) return std::stoul(line.substr(7));
  return 0;
}

TEST(TCPDescriptorTable, ReservedUpToTheLimitAndNoFurther) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GE(saved.rlim_cur, 1024u);
  // A reservation within the limit must grow the table to at least 1024.
  ReserveDescriptorTable(1024);
  EXPECT_GE(DescriptorTableSize(), 1024u);
  // Past the limit the table is made as large as the limit allows, and the
  // call neither fails nor leaves a descriptor behind.
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  ReserveDescriptorTable(1u << 20);
  const size_t reserved = DescriptorTableSize();
  // POSIX open returns the lowest free descriptor, so getting probe's number again shows that the
  // oversized reservation, asking for 1 << 20 past a limit of at most 4096, left no descriptor
  // open.
  const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_GE(reserved, static_cast<size_t>(low.rlim_cur));
  EXPECT_EQ(next, probe) << "no descriptor was left open";
  ::close(next);
}

// A graceful close must be a TkstTCPSilentException, and Clone must keep both its class name and
// its kind. RaiseTCPSocketError must throw TkstTCPSocketError with the given code and its message
// text, and the clone must keep the code.
TEST(TCPExceptions, SilentKindsAndCodes) {
  const TkstTCPConnClosedGracefully closed(kTCPConnClosedGracefully);
  EXPECT_NE(dynamic_cast<const TkstTCPSilentException*>(&closed), nullptr);
  std::unique_ptr<TkstException> copy(closed.Clone());
  EXPECT_STREQ(copy->ClassName(), "TkstTCPConnClosedGracefully");
  EXPECT_NE(dynamic_cast<TkstTCPSilentException*>(copy.get()), nullptr);

  try {
    RaiseTCPSocketError(ECONNRESET);
  } catch (const TkstTCPSocketError& E) {
    EXPECT_EQ(E.ErrorCode(), ECONNRESET);
    EXPECT_EQ(std::string(E.what()), "Socket Error # 104: Connection reset by peer");
    std::unique_ptr<TkstException> clone(E.Clone());
    EXPECT_EQ(static_cast<TkstTCPException*>(clone.get())->ErrorCode(), ECONNRESET);
  }
}

}  // namespace
}  // namespace kst
