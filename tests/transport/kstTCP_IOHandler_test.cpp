/*
 * Tests, with GoogleTest, the TCP I/O handler of a runtime connection built on the accepted end of
 * a loopback socket pair, while the test drives the other end directly as the peer. Fixture tests
 * read through CheckForDataOnSource, ReadBytes, ReadLn and Capture from bytes the peer sends, and
 * write through the direct path, the write buffer, Cork and WriteParts, checking what the peer
 * receives. A peer close or reset is first recorded by the handler and raised later, when a read
 * needs bytes. Disconnect, Wake and intercepts are also driven from other threads. Standalone
 * tests cover the throttler's delay arithmetic and the borrow-and-settle rules of TkstTCPBuffer.
 */
#include "transport/kstTCP_IOHandler.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "kstTCP_TestSupport.h"
#include "transport/kstTCP_Exceptions.h"

namespace kst {
namespace {

using test::TSocket;

// Copies the bytes one for one into a string, so expectations can compare received bytes with
// string literals.
std::string Text(const TkstBytes& Bytes) { return std::string(Bytes.begin(), Bytes.end()); }

// A runtime connection on the accepted side of a loopback pair, and its peer.
class TCPIOHandlerTest : public ::testing::Test {
 protected:
  // The accepted descriptor is released into a socket handle that the connection owns, and the
  // client end stays with the test as FPeer. The assertion stops the test before FConnection is
  // built if either end failed.
  void SetUp() override {
    auto [accepted, client] = test::TcpPair();
    ASSERT_TRUE(accepted.Valid() && client.Valid());
    FPeer = std::move(client);
    FConnection = std::make_unique<TkstTCPRuntimeConnection>(
        std::make_unique<TkstTCPSocketHandle>(accepted.Release()));
  }
  TkstTCPIOHandler& IO() { return FConnection->IOHandler(); }
  // Feeds Text from the peer and waits until the handler buffered all of it.
  void Feed(const std::string& Text) {
    // Records the buffered size before sending, so the wait ends once this text sits on top of
    // whatever was already there. Each poll inside the predicate waits up to 10 ms.
    const size_t before = IO().InputBuffer().Size();
    FPeer.Send(Text);
    // Calls CheckForDataOnSource inside the predicate, so reception happens while the test waits.
    ASSERT_TRUE(test::WaitUntil([&] {
      IO().CheckForDataOnSource(10);
      return IO().InputBuffer().Size() >= before + Text.size();
    }));
  }

  // The client end of the pair, used to send, receive, close or reset as the peer.
  TSocket FPeer;
  // Owns the accepted socket handle and the I/O handler that IO() returns.
  std::unique_ptr<TkstTCPRuntimeConnection> FConnection;
};

TEST_F(TCPIOHandlerTest, AddressesOfTheAcceptedSocket) {
  TkstTCPSocketHandle& socket = FConnection->Socket();
  EXPECT_EQ(socket.IP(), "127.0.0.1");
  EXPECT_EQ(socket.PeerIP(), "127.0.0.1");
  EXPECT_NE(socket.Port(), 0);
  EXPECT_NE(socket.PeerPort(), 0);
  EXPECT_EQ(socket.IPVersion(), ipV4);
}

// With nothing pending, neither a 20 ms wait nor a zero wait returns true or raises. Once "hello"
// is buffered, InputBufferAsString reads it without removing bytes, and Clear empties the buffer.
TEST_F(TCPIOHandlerTest, CheckForDataOnSourceTimesOutQuietlyAndBuffersWhatArrives) {
  EXPECT_FALSE(IO().CheckForDataOnSource(20));
  EXPECT_FALSE(IO().CheckForDataOnSource(0));
  EXPECT_TRUE(IO().InputBufferIsEmpty());
  FPeer.Send("hello");
  ASSERT_TRUE(test::WaitUntil([&] {
    IO().CheckForDataOnSource(50);
    return IO().InputBuffer().Size() == 5;
  }));
  EXPECT_EQ(IO().InputBufferAsString(), "hello");
  EXPECT_EQ(IO().InputBuffer().Size(), 5u) << "peeking must not consume";
  IO().InputBuffer().Clear();
  EXPECT_TRUE(IO().InputBufferIsEmpty());
}

// A count of -1 appends whatever is buffered without waiting, so with an empty buffer out keeps
// only its '>'. Append defaults to adding after existing bytes.
TEST_F(TCPIOHandlerTest, ReadBytesMinusOneTakesEverythingBufferedWithoutWaiting) {
  TkstBytes out{'>'};
  IO().ReadBytes(out, -1);  // nothing buffered: returns at once
  EXPECT_EQ(Text(out), ">");
  Feed("abcdef");
  IO().ReadBytes(out, -1);
  EXPECT_EQ(Text(out), ">abcdef");
  EXPECT_TRUE(IO().InputBufferIsEmpty());
}

// The writer sends 2, 2 and 4 bytes with pauses. ReadBytes(5, false) replaces the 'x' with
// "abcde", and the next ReadBytes(3) appends "fgh", giving all eight bytes.
TEST_F(TCPIOHandlerTest, ReadBytesWaitsForExactlyCountAcrossPieces) {
  std::thread writer([this] {
    for (const char* piece : {"ab", "cd", "efgh"}) {
      FPeer.Send(piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  TkstBytes out{'x'};
  IO().ReadBytes(out, 5, false);
  writer.join();
  EXPECT_EQ(Text(out), "abcde") << "Append = false replaces the buffer";
  IO().ReadBytes(out, 3);
  EXPECT_EQ(Text(out), "abcdefgh");
}

// With a 30 ms read timeout and nothing sent, a one-byte read raises TkstTCPReadTimeout, and the
// connection stays Connected.
TEST_F(TCPIOHandlerTest, ReadBytesRaisesReadTimeoutAfterReadTimeout) {
  IO().SetReadTimeout(30);
  TkstBytes out;
  EXPECT_THROW(IO().ReadBytes(out, 1), TkstTCPReadTimeout);
  EXPECT_TRUE(IO().Connected());
}

// The peer sends "abc" and closes. CheckForDataOnSource only records the close, with SourceError
// 0, and afterwards even an infinite wait returns false at once. Connected stays true until the
// three buffered bytes are read. After that, Opened is still true, and further reads raise.
TEST_F(TCPIOHandlerTest, PeerCloseIsRecordedThenRaisedOnANeededRead) {
  FPeer.Send("abc");
  FPeer.Close();
  ASSERT_TRUE(test::WaitUntil([&] {
    IO().CheckForDataOnSource(50);  // never raises for the close
    return IO().ClosedGracefully();
  }));
  EXPECT_EQ(IO().SourceError(), 0);
  EXPECT_FALSE(IO().CheckForDataOnSource(kTCPInfiniteTimeout)) << "returns at once after a close";
  EXPECT_TRUE(IO().Connected()) << "buffered bytes are still to be read";
  TkstBytes out;
  IO().ReadBytes(out, 3);
  EXPECT_EQ(Text(out), "abc");
  EXPECT_FALSE(IO().Connected());
  EXPECT_TRUE(IO().Opened());
  EXPECT_THROW(IO().ReadBytes(out, 1), TkstTCPConnClosedGracefully);
  EXPECT_THROW(IO().ReadLn(), TkstTCPSilentException);
}

// A reset also sets ClosedGracefully, and SourceError ECONNRESET tells it apart from an orderly
// close. Connected turns false before any read, and the read raises TkstTCPSocketError carrying
// the code.
TEST_F(TCPIOHandlerTest, PeerResetIsRecordedThenRaisedAsSocketError) {
  FPeer.Reset();
  ASSERT_TRUE(test::WaitUntil([&] {
    IO().CheckForDataOnSource(50);
    return IO().ClosedGracefully();
  }));
  EXPECT_EQ(IO().SourceError(), ECONNRESET);
  EXPECT_FALSE(IO().Connected());
  TkstBytes out;
  try {
    IO().ReadBytes(out, 1);
    FAIL() << "no exception";
  } catch (const TkstTCPSocketError& E) {
    EXPECT_EQ(E.ErrorCode(), ECONNRESET);
    EXPECT_STREQ(E.ClassName(), "TkstTCPSocketError");
  }
}

// A line ends at LF, and one CR directly before the LF is dropped, so "a\rb\r\n" keeps its inner
// CR. "\r\n\n" gives two empty lines. Every case must consume its whole input.
TEST_F(TCPIOHandlerTest, ReadLnSplitsAtLineFeedAndDropsTheCarriageReturn) {
  struct Case {
    const char* Input;
    std::vector<std::string> Lines;
  };
  const Case cases[] = {
      {"abc\r\n", {"abc"}},
      {"abc\n", {"abc"}},
      {"\r\n\n", {"", ""}},
      {"a\rb\r\n", {"a\rb"}},
      {"one\r\ntwo\nthree\r\n", {"one", "two", "three"}},
  };
  for (const Case& c : cases) {
    Feed(c.Input);
    for (const std::string& expected : c.Lines) EXPECT_EQ(IO().ReadLn(), expected) << c.Input;
    EXPECT_TRUE(IO().InputBufferIsEmpty()) << c.Input;
  }
}

// The first piece has no line end, so ReadLn blocks until the second arrives. The bytes after the
// line end ("Host") stay buffered.
TEST_F(TCPIOHandlerTest, ReadLnWaitsForTheRestOfALine) {
  std::thread writer([this] {
    FPeer.Send("GET / HT");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    FPeer.Send("TP/1.1\r\nHost");
  });
  EXPECT_EQ(IO().ReadLn(), "GET / HTTP/1.1");
  writer.join();
  EXPECT_EQ(IO().InputBufferAsString().substr(0, 4), "Host");
}

// Max counts only the line's characters. Five characters pass with either CRLF or LF, and six
// fail. Clear drops anything an earlier case left in the buffer.
TEST_F(TCPIOHandlerTest, ReadLnMaxLengthCountsTheLineWithoutItsEnd) {
  struct Case {
    const char* Input;
    ptrdiff_t Max;
    bool Fails;
  };
  const Case cases[] = {{"12345\r\n", 5, false},
                        {"12345\n", 5, false},
                        {"123456\r\n", 5, true},
                        {"123456\n", 5, true}};
  for (const Case& c : cases) {
    IO().InputBuffer().Clear();
    Feed(c.Input);
    if (c.Fails) {
      EXPECT_THROW(IO().ReadLn(c.Max), TkstTCPMaxLineLengthExceeded) << c.Input;
    } else {
      EXPECT_EQ(IO().ReadLn(c.Max), "12345") << c.Input;
    }
  }
}

// The writer floods 'x' bytes with no line feed until stop is set, so ReadLn must raise instead of
// buffering without end.
TEST_F(TCPIOHandlerTest, AnEndlessLineFailsWithoutGrowingTheBuffer) {
  const size_t limit = 1000;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const std::string block(4096, 'x');
    while (!stop) {
      // Polls with a 20 ms timeout so the loop rechecks stop even while the handler is not
      // reading. EAGAIN from the non-blocking send is retried, and any other failed send ends the
      // loop.
      pollfd p{FPeer.Fd(), POLLOUT, 0};
      if (::poll(&p, 1, 20) > 0 &&
          ::send(FPeer.Fd(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
          errno != EAGAIN)
        break;
    }
  });
  EXPECT_THROW(IO().ReadLn(static_cast<ptrdiff_t>(limit)), TkstTCPMaxLineLengthExceeded);
  stop = true;
  writer.join();
  // One receive step past the limit at most: a 1 KiB probe and 16 KiB.
  EXPECT_LE(IO().InputBuffer().Size(), limit + 1 + 1024 + 16384);
}

// Capture takes lines up to the empty line, consumes that empty line, and leaves the following
// body in the buffer.
TEST_F(TCPIOHandlerTest, CaptureReadsHeaderLinesUpToTheEmptyLineAndLeavesTheBody) {
  Feed("Host: a\r\nX-One: b\r\n\r\nBODY");
  std::vector<std::string> lines;
  IO().Capture(lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"Host: a", "X-One: b"}));
  EXPECT_EQ(IO().InputBufferAsString(), "BODY");
}

// Three lines against a limit of 2 raise, and the two lines already taken remain in the vector.
// Two lines against a limit of 2 pass.
TEST_F(TCPIOHandlerTest, CaptureStopsAtItsLineLimit) {
  Feed("a\r\nb\r\nc\r\n\r\n");
  std::vector<std::string> lines;
  EXPECT_THROW(IO().Capture(lines, 2), TkstTCPMaxCaptureLineExceeded);
  EXPECT_EQ(lines.size(), 2u);

  IO().InputBuffer().Clear();
  Feed("a\r\nb\r\n\r\n");
  lines.clear();
  IO().Capture(lines, 2);
  EXPECT_EQ(lines.size(), 2u) << "exactly the limit is allowed";
}

// WriteBufferOpen starts collecting, and WriteLn adds "\r\n". Flush sends and keeps collecting,
// Clear drops the collected bytes and keeps collecting, Close sends and stops, and Cancel stops
// without sending.
TEST_F(TCPIOHandlerTest, WriteBufferCollectsUntilFlushedAndClearDropsIt) {
  IO().WriteBufferOpen();
  EXPECT_TRUE(IO().WriteBufferingActive());
  IO().Write(std::string("ab"));
  IO().WriteLn("cd");
  EXPECT_EQ(FPeer.RecvNow(), "") << "nothing leaves before the flush";
  IO().WriteBufferFlush();
  EXPECT_EQ(FPeer.Recv(6), "abcd\r\n");

  IO().Write(std::string("dropped"));
  IO().WriteBufferClear();
  EXPECT_TRUE(IO().WriteBufferingActive());
  IO().Write(std::string("kept"));
  IO().WriteBufferClose();
  EXPECT_FALSE(IO().WriteBufferingActive());
  EXPECT_EQ(FPeer.Recv(4), "kept");

  IO().WriteBufferOpen();
  IO().Write(std::string("cancelled"));
  IO().WriteBufferCancel();
  EXPECT_FALSE(IO().WriteBufferingActive());
  IO().Write(std::string("direct"));
  EXPECT_EQ(FPeer.Recv(6), "direct");

  // A large write finding nothing collected leaves at once; behind a
  // collected one it waits its turn.
  const std::string large(8192, 'L');
  IO().WriteBufferOpen();
  IO().Write(large);
  EXPECT_EQ(FPeer.Recv(large.size()), large);
  IO().Write(std::string("first"));
  IO().Write(large);
  EXPECT_EQ(FPeer.RecvNow(), "");
  IO().WriteBufferClose();
  EXPECT_EQ(FPeer.Recv(5 + large.size()), "first" + large);
}

// The threshold is 4. Three bytes are held back, and adding two more makes 5, so all five leave
// together. Cancel then ends buffering with nothing held.
TEST_F(TCPIOHandlerTest, WriteBufferSendsAtItsThreshold) {
  IO().WriteBufferOpen(4);
  IO().Write(std::string("abc"));
  EXPECT_EQ(FPeer.RecvNow(), "");
  IO().Write(std::string("de"));
  EXPECT_EQ(FPeer.Recv(5), "abcde");
  IO().WriteBufferCancel();
}

// Fills 4 MiB with i*7 truncated to a byte. The peer reads on another thread while Write sends, so
// the socket keeps draining.
TEST_F(TCPIOHandlerTest, WriteSendsAllOfALargeBuffer) {
  TkstBytes big(4 * 1024 * 1024);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  std::future<std::string> reader =
      std::async(std::launch::async, [this, n = big.size()] { return FPeer.Recv(n); });
  IO().Write(big);
  const std::string received = reader.get();
  ASSERT_EQ(received.size(), big.size());
  EXPECT_TRUE(std::equal(big.begin(), big.end(), received.begin(),
                         [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }));
  // Writes 3 bytes starting at offset 1, which are 7, 14 and 21, so the peer gets 0x07 0x0e 0x15.
  IO().Write(big, 3, 1);  // Length and Offset
  EXPECT_EQ(FPeer.Recv(3), std::string({'\x07', '\x0e', '\x15'}));
}

// A header and a payload written as two parts leave in order behind what
// the owner collected while corked, and ahead of what another thread writes
// meanwhile, whatever part of them the socket takes at once.
TEST_F(TCPIOHandlerTest, PartsLeaveInOrderWhateverTheSocketTakes) {
  // The expected stream is "corked;", then head, then body, then the other thread's 25-byte text,
  // which it passes as parts of 9 and 16 bytes.
  IO().SetOwnerThread();
  const std::string head = "HEAD-1234";
  TkstBytes body(3 * 1024 * 1024);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 13 + 5);
  const std::string later = "written by another thread";
  const std::string expected = "corked;" + head + Text(body) + later;
  std::future<std::string> reader =
      std::async(std::launch::async, [this, n = expected.size()] { return FPeer.Recv(n); });

  IO().Cork();
  IO().Write(std::string("corked;"));
  IO().WriteParts(reinterpret_cast<const uint8_t*>(head.data()), head.size(), body.data(),
                  body.size());
  // The other thread's WriteParts finishes via get() while the owner is still corked, and its
  // bytes must still follow the owner's.
  std::async(std::launch::async, [&] {
    const std::string tail = later;
    IO().WriteParts(reinterpret_cast<const uint8_t*>(tail.data()), 9,
                    reinterpret_cast<const uint8_t*>(tail.data()) + 9, tail.size() - 9);
  }).get();
  // The wait below polls SendPending up to 2000 times at 5 ms, about 10 s.
  IO().Uncork();
  // The owner sends the rest as the peer takes it (bounded wait).
  for (int i = 0; i < 2000 && IO().SendPending() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(IO().SendPending(), 0u);
  const std::string received = reader.get();
  ASSERT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "bytes out of order";
}

// Sends up to 50 writes of 1024 bytes. The failure must surface as TkstTCPSocketError with EPIPE
// or ECONNRESET, and it must leave the connection not Connected.
TEST_F(TCPIOHandlerTest, WritesAfterAClosedPeerFailWithoutSignal) {
  FPeer.Reset();
  // The first send may still be taken by the kernel; a later one fails.
  bool failed = false;
  for (int i = 0; i < 50 && !failed; ++i) {
    try {
      IO().Write(std::string(1024, 'x'));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } catch (const TkstTCPSocketError& E) {
      failed = true;
      EXPECT_TRUE(E.ErrorCode() == EPIPE || E.ErrorCode() == ECONNRESET) << E.what();
    }
  }
  EXPECT_TRUE(failed);
  EXPECT_FALSE(IO().Connected());
}

// A second Disconnect does not fire the status callback again. Afterwards, Write and ReadBytes
// raise TkstTCPClosedSocket, and an infinite CheckForDataOnSource returns false at once.
TEST_F(TCPIOHandlerTest, DisconnectClosesOnceAndLaterIOFailsAsClosed) {
  int statusCalls = 0;
  FConnection->SetOnStatus([&](TkstTCPRuntimeConnection&, TkstTCPStatus Status) {
    EXPECT_EQ(Status, TkstTCPStatus::hsDisconnected);
    ++statusCalls;
  });
  FConnection->Disconnect(false);
  FConnection->Disconnect(false);
  EXPECT_EQ(statusCalls, 1);
  EXPECT_FALSE(IO().Opened());
  EXPECT_FALSE(FConnection->Connected());
  EXPECT_TRUE(FPeer.WaitPeerClosed());
  EXPECT_THROW(IO().Write(std::string("x")), TkstTCPClosedSocket);
  TkstBytes out;
  EXPECT_THROW(IO().ReadBytes(out, 1), TkstTCPClosedSocket);
  EXPECT_FALSE(IO().CheckForDataOnSource(kTCPInfiniteTimeout));
}

// Wake ends an infinite wait with false and leaves the connection Connected. A Wake with no waiter
// is kept and ends the next wait at once.
TEST_F(TCPIOHandlerTest, WakeEndsAnUnboundedWaitAndIsKeptWhenNobodyWaits) {
  std::future<bool> waiter = std::async(
      std::launch::async, [this] { return IO().CheckForDataOnSource(kTCPInfiniteTimeout); });
  IO().Wake();
  ASSERT_EQ(waiter.wait_for(test::kWait), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  EXPECT_TRUE(IO().Connected());

  IO().Wake();  // before the wait: the next wait returns at once
  EXPECT_FALSE(IO().CheckForDataOnSource(kTCPInfiniteTimeout));
}

// For each of three blocking reads, a fresh pair is built and a reader thread waits while the main
// thread calls Disconnect. A data wait ends quietly and throws runtime_error only if it returns
// true. ReadBytes and ReadLn end with TkstTCPSilentException.
TEST(TCPIOHandler, DisconnectFromAnotherThreadEndsABlockedRead) {
  enum TRead { rdCheckForData, rdReadBytes, rdReadLn };
  for (TRead mode : {rdCheckForData, rdReadBytes, rdReadLn}) {
    auto [accepted, peer] = test::TcpPair();
    ASSERT_TRUE(accepted.Valid());
    TkstTCPRuntimeConnection connection(std::make_unique<TkstTCPSocketHandle>(accepted.Release()));
    TkstTCPIOHandler& io = connection.IOHandler();
    std::future<void> reader = std::async(std::launch::async, [&io, mode] {
      TkstBytes out;
      switch (mode) {
        case rdCheckForData:
          if (io.CheckForDataOnSource(kTCPInfiniteTimeout)) throw std::runtime_error("data?");
          break;
        case rdReadBytes:
          io.ReadBytes(out, 10);
          break;
        case rdReadLn:
          io.ReadLn();
          break;
      }
    });
    connection.Disconnect();
    ASSERT_EQ(reader.wait_for(test::kWait), std::future_status::ready) << mode;
    if (mode == rdCheckForData) {
      EXPECT_NO_THROW(reader.get());
    } else {
      EXPECT_THROW(reader.get(), TkstTCPSilentException) << mode;
    }
  }
}

// Records what passes and upper-cases what is received.
class TRecordingIntercept : public TkstTCPIntercept {
 public:
  void Connect(TkstTCPIOHandler&) override { ++Connects; }
  void Disconnect() override { ++Disconnects; }
  // Sees the received bytes before they are buffered, and rewrites them in place to upper case.
  void Receive(TkstBytes& Buffer) override {
    Received += Text(Buffer);
    for (auto& b : Buffer) b = static_cast<uint8_t>(std::toupper(b));
  }
  // Appends '!' so the peer shows that the intercept's change was sent.
  void Send(TkstBytes& Buffer) override {
    Sent += Text(Buffer);
    Buffer.push_back('!');
  }
  std::atomic<int> Connects{0};
  std::atomic<int> Disconnects{0};
  std::string Received;  // reading thread only
  std::string Sent;      // writing thread only
};

// AddIntercept calls Connect at once, and FindIntercept returns the added pointer for its type or
// null otherwise. The collected "a" and "b" pass Send as one buffer, so the peer gets "ab!". Once
// the intercept is removed, "c" arrives unchanged, and adding it again makes Disconnect reach it
// once.
TEST_F(TCPIOHandlerTest, InterceptsSeeAndMayChangeEveryBufferBothWays) {
  auto intercept = std::make_shared<TRecordingIntercept>();
  IO().AddIntercept(intercept);
  EXPECT_EQ(intercept->Connects, 1);
  EXPECT_EQ(IO().FindIntercept<TRecordingIntercept>(), intercept);
  EXPECT_EQ(IO().FindIntercept<TkstTCPInterceptThrottler>(), nullptr);

  Feed("hello");
  EXPECT_EQ(intercept->Received, "hello");
  EXPECT_EQ(IO().InputBufferAsString(), "HELLO");

  IO().WriteBufferOpen();
  IO().Write(std::string("a"));
  IO().Write(std::string("b"));
  IO().WriteBufferClose();
  EXPECT_EQ(intercept->Sent, "ab") << "a flushed buffer passes as one";
  EXPECT_EQ(FPeer.Recv(3), "ab!");

  IO().RemoveIntercept(intercept.get());
  IO().Write(std::string("c"));
  EXPECT_EQ(FPeer.Recv(1), "c");

  IO().AddIntercept(intercept);
  FConnection->Disconnect();
  EXPECT_EQ(intercept->Disconnects, 1);
}

// The delay is bytes*8*1000/bits truncated. For example, 10000 bytes at 8000 give 80000 bits,
// which is 10000 ms, and 3 bytes at 1000000 give 0.024 ms, which becomes 0. A rate of zero or
// below, or no bytes, gives 0. SetBitsPerSec sets both directions.
TEST(TCPThrottler, DelayIsBitsOverCapInMilliseconds) {
  struct Case {
    size_t Bytes;
    int BitsPerSec;
    int64_t Ms;
  };
  const Case cases[] = {{10000, 8000, 10000}, {1000, 8000, 1000}, {1, 8000, 1},   {1000, 0, 0},
                        {1000, -5, 0},        {0, 8000, 0},       {3, 1000000, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(TkstTCPInterceptThrottler::DelayMs(c.Bytes, c.BitsPerSec), c.Ms)
        << c.Bytes << " at " << c.BitsPerSec;
  TkstTCPInterceptThrottler throttler;
  throttler.SetBitsPerSec(8000);
  EXPECT_EQ(throttler.RecvBitsPerSec(), 8000);
  EXPECT_EQ(throttler.SendBitsPerSec(), 8000);
}

// 100 bytes are 800 bits, which take 100 ms at 8000 bit/s. 100000 bytes would take 100 s, so
// Disconnect must end the write, which then raises TkstTCPClosedSocket.
TEST_F(TCPIOHandlerTest, ThrottledWriteTakesItsTimeAndDisconnectCutsItShort) {
  auto throttler = std::make_shared<TkstTCPInterceptThrottler>();
  throttler->SetBitsPerSec(8000);
  IO().AddIntercept(throttler);
  const auto start = std::chrono::steady_clock::now();
  IO().Write(std::string(100, 'x'));  // 100 ms at 8000 bit/s
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(FPeer.Recv(100).size(), 100u);

  // 100 s of throttling, ended by the disconnect.
  std::future<void> writer =
      std::async(std::launch::async, [this] { IO().Write(std::string(100000, 'y')); });
  FConnection->Disconnect();
  ASSERT_EQ(writer.wait_for(test::kWait), std::future_status::ready);
  EXPECT_THROW(writer.get(), TkstTCPClosedSocket);
}

// Borrowed bytes are the buffer's content without a copy until they are
// settled; whatever changes the buffer next, the bytes and their order stay.
TEST(TCPBuffer, BorrowedBytesSurviveTheirSourceOnceSettled) {
  const std::string text = "0123456789";
  const auto bytes = [&text] { return std::vector<uint8_t>(text.begin(), text.end()); };
  // PeekString reads the content without removing it.
  const auto content = [](const TkstTCPBuffer& Buffer) { return Buffer.PeekString(); };
  struct {
    const char* Name;
    std::function<void(TkstTCPBuffer&)> Next;
    std::string Expected;
  } cases[] = {
      {"settled", [](TkstTCPBuffer& B) { B.Settle(); }, "3456789"},
      {"appended to", [](TkstTCPBuffer& B) { B.Append(reinterpret_cast<const uint8_t*>("ab"), 2); },
       "3456789ab"},
      {"reserved in",
       [](TkstTCPBuffer& B) {
         size_t room = 0;
         std::memcpy(B.Reserve(2, room), "cd", 2);
         B.Commit(2);
       },
       "3456789cd"},
      {"borrowed again while not empty",
       [](TkstTCPBuffer& B) { B.Borrow(reinterpret_cast<const uint8_t*>("ef"), 2); }, "3456789ef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> source = bytes();
    TkstTCPBuffer buffer;
    // Appends and removes one byte so the buffer is empty yet already used before borrowing.
    buffer.Append(reinterpret_cast<const uint8_t*>("x"), 1);
    buffer.Remove(1);
    buffer.Borrow(source.data(), source.size());
    // Borrow points Data at the source itself, with no copy.
    EXPECT_EQ(buffer.Data(), source.data());
    // Removing 3 advances within the borrowed bytes, leaving 7 with '5' at index 2.
    buffer.Remove(3);
    EXPECT_EQ(buffer.Size(), 7u);
    EXPECT_EQ(buffer.IndexOf('5'), 2);
    c.Next(buffer);
    // Overwriting the source after Next shows that Next kept the remaining bytes in the buffer's
    // own storage.
    std::fill(source.begin(), source.end(), uint8_t{'!'});
    EXPECT_EQ(content(buffer), c.Expected);
  }
  // Used up, the borrowed bytes are forgotten: nothing is left to settle.
  std::vector<uint8_t> source = bytes();
  TkstTCPBuffer buffer;
  buffer.Borrow(source.data(), source.size());
  // Extracting all 10 bytes uses up the borrowed range, so Settle finds nothing to keep and the
  // capacity stays 0.
  EXPECT_EQ(buffer.ExtractString(10), text);
  buffer.Settle();
  EXPECT_TRUE(buffer.Empty());
  EXPECT_EQ(buffer.Capacity(), 0u);
}

}  // namespace
}  // namespace kst
