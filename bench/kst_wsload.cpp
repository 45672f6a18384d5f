// kst_wsload: a WebSocket load generator for kstEchoServer (bench/echo_bench.sh
// runs it). One thread, epoll, non-blocking sockets, loopback only. Every echo
// is compared with the payload it answers: payloads are derived from the
// connection and the message number, so a lost, repeated, reordered or
// altered message shows as a mismatch. Client frames carry a fresh mask key
// each, from a fast generator seeded by getrandom: unpredictable enough for
// a load test, not for an adversary.
//
//   kst_wsload churn      --port N [--conns 8] [--size 32] [--seconds 3] [--warmup 1]
//   kst_wsload handshakes --port N [--count 5000] [--parallel 100] [--hold 10]
//   kst_wsload echo       --port N [--conns 100] [--inflight 1] [--size 32] [--binary]
//                         [--deflate] [--seconds 3] [--warmup 1]
//   kst_wsload selftest
//
// Common: --host 127.0.0.1 (a 127.x.x.x address), --server-pid PID (the
// server's CPU, memory and threads are read from /proc), --timeout 30 (bound
// in seconds for connecting, draining and closing).
//
// churn:      C loops of connect, handshake, one text message, its echo, a
//             close handshake (code 1000) and the server's FIN.
// handshakes: N connections, at most P connecting or upgrading at once; each
//             101 answer is checked; they are held idle H seconds, then
//             closed with a close handshake.
// echo:       C connections with K messages in flight each; --deflate offers
//             permessage-deflate and sends compressible text, compressed at
//             level 1 (uncompressed when the server allows the client only
//             a 256-byte window, which zlib cannot honour).
//
// Server CPU is utime + stime of --server-pid over the measured window, per
// echoed message (its receipt and its echo together).
//
// Each run ends with one line "result scenario=NAME key=value ..."; figures
// that could not be taken are -1. Exit status: 0 without errors, 1 with
// errors, 2 for bad arguments.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Appended to the client's key before the SHA-1 in AcceptFor. The server's Sec-WebSocket-Accept
// must equal the Base64 of that digest.
inline constexpr char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
inline constexpr char kDeflateName[] = "permessage-deflate";
// Sent only with --deflate. Naming client_max_window_bits without a value leaves the server to
// choose the client's window, and CheckAnswer reads that choice back.
inline constexpr char kDeflateOffer[] = "permessage-deflate; client_max_window_bits";
inline constexpr char kUsage[] =
    "usage: kst_wsload churn|handshakes|echo --port N [--host 127.0.0.1] [--server-pid PID]\n"
    "         [--conns C] [--inflight K] [--size BYTES] [--binary] [--deflate]\n"
    "         [--seconds S] [--warmup W] [--count N] [--parallel P] [--hold H] [--timeout T]\n"
    "       kst_wsload selftest\n";

constexpr int kOpContinuation = 0x0;
constexpr int kOpText = 0x1;
constexpr int kOpBinary = 0x2;
constexpr int kOpClose = 0x8;
constexpr int kOpPing = 0x9;
constexpr int kOpPong = 0xA;
constexpr uint16_t kNormalClose = 1000;
// Bytes buffered while waiting for the blank line that ends the 101 answer. Beyond this, Upgrade
// fails the connection.
constexpr size_t kMaxResponseHead = 16384;
// 64 MiB. It bounds one frame's length, a reassembled message and an inflated message, and main
// rejects a larger --size.
constexpr uint64_t kMaxMessage = 64ull << 20;
// One recv fills at most this much of the shared read buffer. Readable stops after kReadRounds
// full reads, so one busy connection cannot hold up the rest of an epoll round.
constexpr size_t kReadChunk = 256 * 1024;
constexpr int kReadRounds = 4;
constexpr int kMaxErrorLines = 20;
// A churn loop that fails at once (server gone) would otherwise spin.
constexpr uint64_t kErrorCap = 1000;
// Poll timeout in milliseconds in the scenario loops; it bounds how late a deadline or window
// check can run.
constexpr int kTickMs = 10;

// Monotonic clock, so wall-clock adjustments cannot distort latencies, windows or deadlines.
double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// splitmix64: cheap, and good enough to make payloads that differ for every
// (connection, message) pair.
uint64_t Mix(uint64_t X) {
  X += 0x9E3779B97F4A7C15ull;
  X = (X ^ (X >> 30)) * 0xBF58476D1CE4E5B9ull;
  X = (X ^ (X >> 27)) * 0x94D049BB133111EBull;
  return X ^ (X >> 31);
}

// Counter-based: each Next hashes the incremented state. Two generators with different seeds give
// different streams, and a copy of one replays it.
class SplitMix {
 public:
  explicit SplitMix(uint64_t Seed) : FState(Seed) {}
  uint64_t Next() { return Mix(FState++ * 0x9E3779B97F4A7C15ull); }

 private:
  uint64_t FState;
};

// Falls back to the monotonic time mixed with the pid when getrandom fails or returns fewer than
// eight bytes. The seed only feeds mask keys and handshake nonces.
uint64_t RandomSeed() {
  uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed))
    seed = static_cast<uint64_t>(Now() * 1e9) ^ static_cast<uint64_t>(getpid());
  return seed;
}

// Base64 with padding. Every three input bytes become four characters, and a last group of one or
// two bytes ends in "==" or "=". A 16-byte nonce gives (16 + 2) / 3 * 4 = 24 characters, ending
// "==".
std::string Base64(const uint8_t* P, size_t N) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((N + 2) / 3 * 4);
  for (size_t i = 0; i < N; i += 3) {
    uint32_t v = static_cast<uint32_t>(P[i]) << 16;
    if (i + 1 < N) v |= static_cast<uint32_t>(P[i + 1]) << 8;
    if (i + 2 < N) v |= P[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < N ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < N ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// Returns an empty string when EVP_Digest fails.
std::string AcceptFor(const std::string& Key) {
  const std::string text = Key + kAcceptGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1) return {};
  return Base64(digest, size);
}

// ---------------------------------------------------------------- payloads

enum class Kind { Text, Binary, Prose };

// The payload of message Seq on connection Id: printable text, random bytes,
// or words from a small vocabulary (compresses about 3:1).
void MakePayload(Kind K, uint64_t Id, uint64_t Seq, size_t Size, Bytes& Out) {
  static constexpr char kPrintable[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  static const char* const kWords[] = {"echo", "frame", "socket", "window", "server", "client",
                                       "mask", "close", "ping",   "pong",   "text",   "data",
                                       "load", "bench", "alpha",  "omega"};
  // Out is resized, not appended to, so callers can reuse one buffer. The same Kind, Id, Seq and
  // Size always give the same bytes, which lets echoes be checked without keeping what was sent.
  Out.resize(Size);
  // The seed combines the hashed connection id with the hashed message number, so each pair starts
  // its own stream.
  SplitMix random(Mix(Id) ^ Mix(Seq + 0x51ED27));
  size_t i = 0;
  switch (K) {
    case Kind::Text:
      while (i < Size) {
        uint64_t v = random.Next();
        // Each 64-bit draw yields ten 6-bit indices into the 64-character table (60 bits); its top
        // 4 bits are dropped.
        for (int k = 0; k < 10 && i < Size; ++k, v >>= 6) Out[i++] = kPrintable[v & 63];
      }
      break;
    case Kind::Binary:
      // Whole 8-byte words come first, then up to seven trailing bytes from one more draw, taken
      // low byte first.
      for (; i + 8 <= Size; i += 8) {
        const uint64_t v = random.Next();
        std::memcpy(Out.data() + i, &v, 8);
      }
      for (uint64_t v = random.Next(); i < Size; ++i, v >>= 8) Out[i] = static_cast<uint8_t>(v);
      break;
    case Kind::Prose: {
      char head[48];
      // The "c<Id> s<Seq> " head makes messages differ even though the words come from a 16-entry
      // list chosen by the low 4 bits of each draw.
      const int n =
          std::snprintf(head, sizeof head, "c%llu s%llu ", static_cast<unsigned long long>(Id),
                        static_cast<unsigned long long>(Seq));
      for (int k = 0; k < n && i < Size; ++k) Out[i++] = static_cast<uint8_t>(head[k]);
      while (i < Size) {
        const char* word = kWords[random.Next() & 15];
        for (; *word && i < Size; ++word) Out[i++] = static_cast<uint8_t>(*word);
        // A space follows each word while room remains, so a message can end in the middle of a
        // word.
        if (i < Size) Out[i++] = ' ';
      }
      break;
    }
  }
}

// ---------------------------------------------------------------- framing

// Appends one final client frame, masked with Key (its bytes in the order
// they go on the wire, most significant first).
void AppendFrame(Bytes& Out, int Opcode, bool Compressed, const uint8_t* P, size_t N,
                 uint32_t Key) {
  // Two fixed bytes, up to eight of extended length, and four of mask key.
  uint8_t head[14];
  size_t h = 0;
  // FIN is always set, because every frame sent here is a whole message; RSV1 marks a compressed
  // one.
  head[h++] = static_cast<uint8_t>(0x80 | (Compressed ? 0x40 : 0) | Opcode);
  // Under 126 the length fits the 7-bit field; up to 65535 it is 126 plus 16 bits; otherwise 127
  // plus 64 bits, big-endian. For N = 300 the bytes are 0xFE, 0x01, 0x2C, where 0xFE is the mask
  // bit with 126.
  if (N < 126) {
    head[h++] = static_cast<uint8_t>(0x80 | N);
  } else if (N <= 0xFFFF) {
    head[h++] = 0x80 | 126;
    head[h++] = static_cast<uint8_t>(N >> 8);
    head[h++] = static_cast<uint8_t>(N);
  } else {
    head[h++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) head[h++] = static_cast<uint8_t>(N >> shift);
  }
  const uint8_t key[4] = {static_cast<uint8_t>(Key >> 24), static_cast<uint8_t>(Key >> 16),
                          static_cast<uint8_t>(Key >> 8), static_cast<uint8_t>(Key)};
  std::memcpy(head + h, key, 4);
  h += 4;
  const size_t base = Out.size();
  // Grows Out once, then writes the header and the masked payload straight into it.
  Out.resize(base + h + N);
  uint8_t* d = Out.data() + base;
  std::memcpy(d, head, h);
  d += h;
  // Eight bytes at a time: the key repeats every four, so a doubled key
  // lines up at every multiple of eight.
  uint8_t key8[8];
  std::memcpy(key8, key, 4);
  std::memcpy(key8 + 4, key, 4);
  uint64_t k8 = 0;
  // Both k8 and each payload word are loaded from bytes by memcpy, so the XOR pairs the same byte
  // positions whatever the host's byte order.
  std::memcpy(&k8, key8, 8);
  size_t i = 0;
  for (; i + 8 <= N; i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, P + i, 8);
    w ^= k8;
    std::memcpy(d + i, &w, 8);
  }
  // At loop exit i is a multiple of 8, so i & 3 continues the key cycle exactly where the word
  // loop left it.
  for (; i < N; ++i) d[i] = P[i] ^ key[i & 3];
}

// Rsv23 is true if either RSV2 or RSV3 is set. HeadSize includes the mask key when Masked. Length
// counts the payload only.
struct FrameHead {
  bool Fin = false;
  bool Rsv1 = false;
  bool Rsv23 = false;
  bool Masked = false;
  int Opcode = 0;
  uint64_t Length = 0;
  size_t HeadSize = 0;
};

// Reads a frame header from P; false while N bytes do not hold all of it.
bool ReadFrameHead(const uint8_t* P, size_t N, FrameHead& H) {
  // False means more bytes are needed, not an error. A header needs 2 bytes, 4 with a 16-bit
  // length, 10 with a 64-bit length, plus 4 when masked.
  if (N < 2) return false;
  H.Fin = (P[0] & 0x80) != 0;
  H.Rsv1 = (P[0] & 0x40) != 0;
  H.Rsv23 = (P[0] & 0x30) != 0;
  H.Opcode = P[0] & 0x0F;
  H.Masked = (P[1] & 0x80) != 0;
  H.Length = P[1] & 0x7F;
  H.HeadSize = 2;
  if (H.Length == 126) {
    if (N < 4) return false;
    H.Length = static_cast<uint64_t>(P[2]) << 8 | P[3];
    H.HeadSize = 4;
  } else if (H.Length == 127) {
    if (N < 10) return false;
    H.Length = 0;
    // Read big-endian; Parse bounds the value against kMaxMessage afterwards.
    for (int i = 2; i < 10; ++i) H.Length = H.Length << 8 | P[i];
    H.HeadSize = 10;
  }
  if (H.Masked) {
    if (N < H.HeadSize + 4) return false;
    H.HeadSize += 4;
  }
  return true;
}

// ---------------------------------------------------------------- deflate

// Inflates the server's compressed messages on one connection.
class Inflater {
 public:
  Inflater() = default;
  // Copying is deleted because the z_stream's allocated state must be released exactly once, by
  // End.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() { End(); }

  // Can be called again on the same object: earlier state is released first. -15 selects raw
  // deflate data with the largest window, which can read data written with any smaller window.
  bool Start() {
    End();
    std::memset(&FZ, 0, sizeof FZ);
    FReady = inflateInit2(&FZ, -15) == Z_OK;
    return FReady;
  }
  void End() {
    if (FReady) inflateEnd(&FZ);
    FReady = false;
  }
  bool Ready() const { return FReady; }
  // Keeps the allocation but forgets earlier data, so the next message inflates without reference
  // to the previous ones.
  void Reset() { inflateReset(&FZ); }

  // One message: its payload, then the four bytes the sender left off.
  bool Message(const uint8_t* P, size_t N, Bytes& Out) {
    static const uint8_t kTail[4] = {0x00, 0x00, 0xFF, 0xFF};
    Out.clear();
    // The sender drops the 00 00 FF FF that ends a sync flush. Feeding it back lets inflate
    // complete the message's last block and emit all of its output.
    return Feed(P, N, Out) && Feed(kTail, 4, Out);
  }

 private:
  bool Feed(const uint8_t* P, size_t N, Bytes& Out) {
    FZ.next_in = const_cast<Bytef*>(P);
    FZ.avail_in = static_cast<uInt>(N);
    // Output grows by at least 4 KiB, or four times the input, per round, since inflated data is
    // usually larger than its input.
    const size_t chunk = std::max<size_t>(4096, N * 4);
    for (;;) {
      const size_t old = Out.size();
      Out.resize(old + chunk);
      FZ.next_out = Out.data() + old;
      FZ.avail_out = static_cast<uInt>(chunk);
      const uLong inBefore = FZ.total_in;
      const uLong outBefore = FZ.total_out;
      int r = inflate(&FZ, Z_SYNC_FLUSH);
      Out.resize(old + (chunk - FZ.avail_out));
      // A final block ends the stream; what follows starts a new one.
      if (r == Z_STREAM_END) r = inflateReset(&FZ);
      // Z_BUF_ERROR only means a call could make no progress; the progress check below turns a
      // real stall into failure.
      if (r != Z_OK && r != Z_BUF_ERROR) return false;
      if (Out.size() > kMaxMessage) return false;
      // Done when all input is consumed and the last call still had output room, so inflate had
      // nothing more to write.
      if (FZ.avail_in == 0 && FZ.avail_out != 0) return true;
      // Stops an endless loop when a call neither reads nor writes.
      if (FZ.total_in == inBefore && FZ.total_out == outBefore) return false;
    }
  }

  z_stream FZ{};
  // Records whether inflateEnd is owed, so End and the destructor release only an initialised
  // stream.
  bool FReady = false;
};

// Compresses the client's messages on one connection, at level 1.
class Deflater {
 public:
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() { End(); }

  bool Start(int WindowBits) {
    End();
    std::memset(&FZ, 0, sizeof FZ);
    // Level 1 and memLevel 8, with a negative window for raw output. WindowBits is 9 to 15, as
    // chosen in CheckAnswer.
    FReady = deflateInit2(&FZ, 1, Z_DEFLATED, -WindowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    return FReady;
  }
  void End() {
    if (FReady) deflateEnd(&FZ);
    FReady = false;
  }
  bool Ready() const { return FReady; }
  void Reset() { deflateReset(&FZ); }

  // One message, flushed to a byte boundary, without the trailing
  // 00 00 FF FF that the receiver restores.
  bool Message(const uint8_t* P, size_t N, Bytes& Out) {
    Out.clear();
    FZ.next_in = const_cast<Bytef*>(P);
    FZ.avail_in = static_cast<uInt>(N);
    // Level-1 output of input that is being compressed is usually shorter than N. When a chunk
    // fills anyway, the loop adds another one.
    const size_t chunk = N + 64;
    for (;;) {
      const size_t old = Out.size();
      Out.resize(old + chunk);
      FZ.next_out = Out.data() + old;
      FZ.avail_out = static_cast<uInt>(chunk);
      const int r = deflate(&FZ, Z_SYNC_FLUSH);
      Out.resize(old + (chunk - FZ.avail_out));
      if (r != Z_OK && r != Z_BUF_ERROR) return false;
      // Room left after a Z_SYNC_FLUSH call means all input and the flush marker have been
      // written.
      if (FZ.avail_out != 0) break;
    }
    static const uint8_t kTail[4] = {0x00, 0x00, 0xFF, 0xFF};
    // Any output not ending in the flush marker is treated as failure before the marker is
    // stripped for the wire.
    if (Out.size() < 4 || std::memcmp(Out.data() + Out.size() - 4, kTail, 4) != 0) return false;
    Out.resize(Out.size() - 4);
    return true;
  }

 private:
  z_stream FZ{};
  bool FReady = false;
};

// ---------------------------------------------------------------- /proc

// utime + stime of a process in clock ticks; -1 when unknown.
long long ProcTicks(int Pid) {
  // Without --server-pid this gives -1, and the CPU figures report -1.
  if (Pid <= 0) return -1;
  std::ifstream file("/proc/" + std::to_string(Pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Searches from the last ')' because the process name inside the parentheses may itself hold
  // spaces or parentheses; fields are counted after it.
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 1));
  std::string field;
  long long utime = -1;
  long long stime = -1;
  // After the name come state (field 3) ... utime (14), stime (15).
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::atoll(field.c_str());
    if (index == 15) stime = std::atoll(field.c_str());
  }
  // Clock ticks; TickSeconds converts them.
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// The number after "Name:" in /proc/PID/status (VmRSS in KiB, Threads); -1
// when unknown.
long long ProcStatus(int Pid, const char* Name) {
  if (Pid <= 0) return -1;
  std::ifstream file("/proc/" + std::to_string(Pid) + "/status");
  const std::string prefix = std::string(Name) + ":";
  // Matches the name at the start of a line. atoll skips the blanks after the colon and stops at
  // any unit that follows the number.
  for (std::string line; std::getline(file, line);)
    if (line.compare(0, prefix.size(), prefix) == 0)
      return std::atoll(line.c_str() + prefix.size());
  return -1;
}

double TickSeconds() { return 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK)); }

// ---------------------------------------------------------------- options

struct Options {
  // Conns -1 means the scenario's default (8 for churn, 100 for echo). Count, Parallel and Hold
  // are used only by handshakes.
  std::string Scenario;
  std::string Host = "127.0.0.1";
  int Port = 0;
  int ServerPid = 0;
  int Conns = -1;
  int Inflight = 1;
  size_t Size = 32;
  bool Binary = false;
  bool Deflate = false;
  double Seconds = 3;
  double Warmup = 1;
  int Count = 5000;
  int Parallel = 100;
  double Hold = 10;
  double TimeOut = 30;
};

// ---------------------------------------------------------------- engine

enum class State { Idle, Connecting, Upgrading, Open, Closing, WaitFin };

// One reusable slot. Gen grows on each Start, so epoll events and deferred ends from an earlier
// use of the slot are ignored. In/InPos hold received bytes and the parse position; Out/OutPos
// hold bytes still to send.
struct Conn {
  uint32_t Slot = 0;
  uint32_t Gen = 0;
  int Fd = -1;
  State St = State::Idle;
  // Set once the 101 is accepted; OnEnd handlers use it to count connections that never opened.
  bool Opened = false;
  uint64_t Id = 0;
  double Started = 0;
  std::string Accept;
  Bytes In;
  size_t InPos = 0;
  Bytes Out;
  size_t OutPos = 0;
  // Mirrors whether EPOLLOUT is registered, so SetPollOut skips needless epoll_ctl calls.
  bool PollOut = false;
  // True while the connection sits in FDirty awaiting the end-of-round flush.
  bool Dirty = false;
  uint64_t Sent = 0;
  // Sent and Received count data messages only, not control frames.
  uint64_t Received = 0;
  // The message being joined from fragments.
  Bytes Message;
  int MessageOpcode = -1;
  bool MessageCompressed = false;
  // permessage-deflate as agreed.
  bool Deflate = false;
  bool ServerNoContext = false;
  bool ClientNoContext = false;
  bool CompressOut = false;
  Inflater Inflate;
  Deflater Compress;
};

// One epoll loop drives every connection. Subclasses run a scenario by calling Poll repeatedly and
// reacting through OnOpen, OnMessage and OnEnd. Sends are buffered and flushed at the end of a
// round, so several frames queued in one round leave in one send.
class Engine {
 public:
  // If epoll_create1 fails, FEpoll stays -1 and Ok() is false; main runs a scenario only when
  // Ok(). The host string was checked in main before this.
  explicit Engine(const Options& O) : FOpt(O), FRandom(RandomSeed()), FReadBuffer(kReadChunk) {
    FEpoll = epoll_create1(EPOLL_CLOEXEC);
    std::memset(&FAddress, 0, sizeof FAddress);
    FAddress.sin_family = AF_INET;
    FAddress.sin_port = htons(static_cast<uint16_t>(O.Port));
    inet_pton(AF_INET, O.Host.c_str(), &FAddress.sin_addr);
    FHostHeader = O.Host + ":" + std::to_string(O.Port);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  virtual ~Engine() {
    for (auto& c : FSlots)
      if (c->Fd >= 0) close(c->Fd);
    if (FEpoll >= 0) close(FEpoll);
  }

  uint64_t Errors() const { return FErrors; }
  // The first Sec-WebSocket-Extensions answer seen, for the report.
  const std::string& Agreed() const { return FAgreed; }
  bool Ok() const { return FEpoll >= 0; }

 protected:
  virtual void OnOpen(Conn& C) = 0;
  virtual void OnMessage(Conn& C, int Opcode, const uint8_t* P, size_t N) = 0;
  // C is finished and its socket closed; Clean when it ended with a close
  // handshake and the server's FIN. C may be started again from here.
  virtual void OnEnd(Conn& C, bool Clean) = 0;

  // Creates slots on demand up to index I. unique_ptr keeps each Conn at a fixed address as the
  // vector grows, so Conn& and FDirty pointers stay valid.
  Conn& Slot(size_t I) {
    while (FSlots.size() <= I) {
      FSlots.push_back(std::make_unique<Conn>());
      FSlots.back()->Slot = static_cast<uint32_t>(FSlots.size() - 1);
    }
    return *FSlots[I];
  }
  size_t SlotCount() const { return FSlots.size(); }
  // Connections connecting or waiting for their 101.
  int Pending() const { return FPending; }
  int Active() const { return FActive; }

  // Resets every per-connection field and counts the connection pending and active before the
  // socket exists. A failure below then goes through End, whose decrements balance these.
  void Start(Conn& C, uint64_t Id) {
    C.Gen++;
    C.Id = Id;
    C.Started = Now();
    C.In.clear();
    C.InPos = 0;
    C.Out.clear();
    C.OutPos = 0;
    C.Dirty = false;
    C.Sent = C.Received = 0;
    C.Opened = false;
    C.Message.clear();
    C.MessageOpcode = -1;
    C.Deflate = C.ServerNoContext = C.ClientNoContext = C.CompressOut = false;
    C.St = State::Connecting;
    FPending++;
    FActive++;
    C.Fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (C.Fd < 0) return Fail(C, "socket: %s", std::strerror(errno));
    const int one = 1;
    setsockopt(C.Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    // Gen goes in the high 32 bits and Slot in the low 32, which Poll unpacks to discard stale
    // events.
    ev.data.u64 = static_cast<uint64_t>(C.Gen) << 32 | C.Slot;
    C.PollOut = true;
    if (epoll_ctl(FEpoll, EPOLL_CTL_ADD, C.Fd, &ev) != 0)
      return Fail(C, "epoll_ctl: %s", std::strerror(errno));
    // A loopback connect may finish at once. Otherwise EINPROGRESS is expected and completion
    // shows up as EPOLLOUT.
    if (connect(C.Fd, reinterpret_cast<const sockaddr*>(&FAddress), sizeof FAddress) == 0)
      return Connected(C);
    if (errno != EINPROGRESS) return Fail(C, "connect: %s", std::strerror(errno));
  }

  // Every frame gets a fresh mask key. Only text and binary frames are compressed, and only when
  // the agreed window allowed a deflater; close and pong frames never are.
  void Send(Conn& C, int Opcode, const uint8_t* P, size_t N) {
    const uint32_t key = static_cast<uint32_t>(FRandom.Next());
    const bool data = Opcode == kOpText || Opcode == kOpBinary;
    if (data && C.CompressOut) {
      if (!C.Compress.Message(P, N, FScratchOut)) return Fail(C, "deflate failed");
      AppendFrame(C.Out, Opcode, true, FScratchOut.data(), FScratchOut.size(), key);
      // Under client_no_context_takeover the dictionary is dropped after each message, as agreed.
      if (C.ClientNoContext) C.Compress.Reset();
    } else {
      AppendFrame(C.Out, Opcode, false, P, N, key);
    }
    // Only data frames count toward Sent, matching Received, which counts delivered data messages.
    if (data) C.Sent++;
    MarkDirty(C);
  }

  // Only an Open connection sends a close, carrying code 1000 as two big-endian bytes. Closing
  // then waits for the server's close frame in Frame.
  void StartClose(Conn& C) {
    if (C.St != State::Open) return;
    const uint8_t code[2] = {kNormalClose >> 8, kNormalClose & 0xFF};
    Send(C, kOpClose, code, 2);
    C.St = State::Closing;
  }

  __attribute__((format(printf, 3, 4))) void Error(const Conn* C, const char* Format, ...) {
    // Every error is counted, but only the first kMaxErrorLines are printed.
    FErrors++;
    if (FErrors > kMaxErrorLines) return;
    char text[512];
    va_list args;
    va_start(args, Format);
    std::vsnprintf(text, sizeof text, Format, args);
    va_end(args);
    if (C)
      std::fprintf(stderr, "kst_wsload: connection %llu: %s\n",
                   static_cast<unsigned long long>(C->Id), text);
    else
      std::fprintf(stderr, "kst_wsload: %s\n", text);
    if (FErrors == kMaxErrorLines)
      std::fprintf(stderr, "kst_wsload: further errors only counted\n");
  }

  // Counts an error and drops the connection.
  __attribute__((format(printf, 3, 4))) void Fail(Conn& C, const char* Format, ...) {
    // Formats the text here because Error takes its own format. End then closes the socket and
    // defers OnEnd.
    char text[512];
    va_list args;
    va_start(args, Format);
    std::vsnprintf(text, sizeof text, Format, args);
    va_end(args);
    Error(&C, "%s", text);
    End(C, false);
  }

  // Drops every connection still going, each counted as an error.
  void AbortAll(const char* Why) {
    // Each Fail ends its connection through End. RunEnded then delivers the OnEnd calls at once,
    // since the caller may not poll again.
    for (auto& c : FSlots)
      if (c->St != State::Idle) Fail(*c, "%s", Why);
    RunEnded();
  }

  // One round: wait up to TimeOutMs, handle the events, flush queued output, run deferred OnEnd
  // handlers, then flush whatever they queued.
  void Poll(int TimeOutMs) {
    epoll_event events[256];
    const int n = epoll_wait(FEpoll, events, 256, TimeOutMs);
    for (int i = 0; i < n; ++i) {
      const uint32_t slot = static_cast<uint32_t>(events[i].data.u64);
      const uint32_t gen = static_cast<uint32_t>(events[i].data.u64 >> 32);
      if (slot >= FSlots.size()) continue;
      Conn& c = *FSlots[slot];
      // A Gen mismatch means the event belongs to an earlier socket of this slot that has since
      // been closed.
      if (c.Gen != gen || c.Fd < 0) continue;
      const uint32_t e = events[i].events;
      // While connecting, writable, error or hangup all mean connect has finished; Connected reads
      // SO_ERROR to tell which.
      if (c.St == State::Connecting) {
        if (e & (EPOLLOUT | EPOLLERR | EPOLLHUP)) Connected(c);
        continue;
      }
      if (e & (EPOLLIN | EPOLLERR | EPOLLHUP)) Readable(c);
      // Readable may have closed the socket, hence the Fd check.
      if (c.Fd >= 0 && (e & EPOLLOUT)) Flush(c);
    }
    FlushDirty();
    RunEnded();
    FlushDirty();
  }

  const Options& FOpt;
  SplitMix FRandom;

 private:
  // A deferred OnEnd. Gen lets RunEnded skip a slot that has been started again since.
  struct Ended {
    uint32_t Slot;
    uint32_t Gen;
    bool Clean;
  };

  // A connection is queued once per round; later Sends just append to its Out.
  void MarkDirty(Conn& C) {
    if (C.Dirty) return;
    C.Dirty = true;
    FDirty.push_back(&C);
  }

  void FlushDirty() {
    std::vector<Conn*> dirty;
    // Swapping means connections marked while this loop flushes go to the next round instead of
    // being added to this one.
    dirty.swap(FDirty);
    for (Conn* c : dirty) {
      c->Dirty = false;
      // The connection may have ended after it was marked.
      if (c->Fd >= 0) Flush(*c);
    }
  }

  void RunEnded() {
    // Only those ended so far: a start that fails at once waits for the
    // next round.
    std::vector<Ended> ended;
    ended.swap(FEnded);
    for (const Ended& e : ended) {
      Conn& c = *FSlots[e.Slot];
      // Idle plus the same Gen guards against calling OnEnd for a slot already reused.
      if (c.Gen == e.Gen && c.St == State::Idle) OnEnd(c, e.Clean);
    }
  }

  // Ending an idle connection does nothing, so repeated Fail calls are harmless. Pending drops
  // only for Connecting or Upgrading, because Upgrade already decremented it when the connection
  // opened. OnEnd is deferred, so handlers never run inside this connection's parsing.
  void End(Conn& C, bool Clean) {
    if (C.St == State::Idle) return;
    if (C.St == State::Connecting || C.St == State::Upgrading) FPending--;
    FActive--;
    if (C.Fd >= 0) close(C.Fd);
    C.Fd = -1;
    C.St = State::Idle;
    C.Inflate.End();
    C.Compress.End();
    FEnded.push_back({C.Slot, C.Gen, Clean});
  }

  // Re-registers read interest with or without write interest; if epoll_ctl fails, the connection
  // fails.
  void SetPollOut(Conn& C, bool On) {
    if (C.PollOut == On) return;
    epoll_event ev{};
    ev.events = EPOLLIN | (On ? EPOLLOUT : 0u);
    ev.data.u64 = static_cast<uint64_t>(C.Gen) << 32 | C.Slot;
    if (epoll_ctl(FEpoll, EPOLL_CTL_MOD, C.Fd, &ev) != 0)
      return Fail(C, "epoll_ctl: %s", std::strerror(errno));
    C.PollOut = On;
  }

  // Sends until Out is empty or the kernel buffer is full. On EAGAIN the rest waits for EPOLLOUT;
  // once drained, EPOLLOUT is turned off so quiet connections do not wake the loop. MSG_NOSIGNAL
  // means a reset peer returns EPIPE here instead of raising a signal.
  void Flush(Conn& C) {
    while (C.OutPos < C.Out.size()) {
      const ssize_t n = send(C.Fd, C.Out.data() + C.OutPos, C.Out.size() - C.OutPos, MSG_NOSIGNAL);
      if (n > 0) {
        C.OutPos += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return SetPollOut(C, true);
      // A send that returns 0 with bytes still pending is also treated as failure.
      return Fail(C, "send: %s", n < 0 ? std::strerror(errno) : "nothing sent");
    }
    C.Out.clear();
    C.OutPos = 0;
    SetPollOut(C, false);
  }

  void Connected(Conn& C) {
    int error = 0;
    socklen_t size = sizeof error;
    // A finished non-blocking connect reports its outcome through SO_ERROR, not through connect
    // itself.
    if (getsockopt(C.Fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) return Fail(C, "connect: %s", std::strerror(error));
    // A 16-byte random nonce becomes the key. Its expected accept value is computed now, for
    // CheckAnswer to compare.
    uint8_t nonce[16];
    for (int i = 0; i < 16; i += 8) {
      const uint64_t v = FRandom.Next();
      std::memcpy(nonce + i, &v, 8);
    }
    const std::string key = Base64(nonce, sizeof nonce);
    C.Accept = AcceptFor(key);
    std::string request = "GET / HTTP/1.1\r\nHost: " + FHostHeader +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: " +
                          key + "\r\nSec-WebSocket-Version: 13\r\n";
    if (FOpt.Deflate) request += std::string("Sec-WebSocket-Extensions: ") + kDeflateOffer + "\r\n";
    request += "\r\n";
    // From Upgrading on, Parse looks for the 101 answer before any frames.
    C.St = State::Upgrading;
    C.Out.insert(C.Out.end(), request.begin(), request.end());
    Flush(C);
  }

  // Reads up to kReadRounds full buffers; a short read means the socket is drained for now.
  // Parsing and buffer compaction follow, and end of input is judged only after parsing what came
  // with it.
  void Readable(Conn& C) {
    bool eof = false;
    for (int round = 0; round < kReadRounds; ++round) {
      const ssize_t n = recv(C.Fd, FReadBuffer.data(), FReadBuffer.size(), 0);
      if (n > 0) {
        C.In.insert(C.In.end(), FReadBuffer.begin(), FReadBuffer.begin() + n);
        if (static_cast<size_t>(n) < FReadBuffer.size()) break;
        continue;
      }
      if (n == 0) {
        eof = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return Fail(C, "recv: %s", std::strerror(errno));
    }
    const uint32_t gen = C.Gen;
    Parse(C);
    // Stops here if Parse ended the connection.
    if (C.Gen != gen || C.St == State::Idle) return;
    // Clears In when everything is consumed. Otherwise it shifts the unconsumed bytes only once
    // more than 64 KiB have been consumed, so a partial frame is not copied on every read. With
    // InPos 70000 and 500 bytes left, those 500 move to the front.
    if (C.InPos == C.In.size()) {
      C.In.clear();
      C.InPos = 0;
    } else if (C.InPos > 65536) {
      C.In.erase(C.In.begin(), C.In.begin() + static_cast<std::ptrdiff_t>(C.InPos));
      C.InPos = 0;
    }
    if (!eof) return;
    // The server's FIN after its close frame, with nothing left unparsed, is the clean end.
    if (C.St == State::WaitFin && C.InPos == C.In.size()) return End(C, true);
    if (C.St == State::Closing) return Fail(C, "closed by the server without a close frame");
    Fail(C, "connection closed by the server");
  }

  // The handshake answer is handled first; then complete frames are processed one at a time from
  // InPos. It returns while a frame is still incomplete. The loop rechecks Gen and state because
  // Frame can end the connection.
  void Parse(Conn& C) {
    if (C.St == State::Upgrading && !Upgrade(C)) return;
    const uint32_t gen = C.Gen;
    while (C.Gen == gen && C.St != State::Idle && C.St != State::Upgrading) {
      const uint8_t* p = C.In.data() + C.InPos;
      const size_t available = C.In.size() - C.InPos;
      if (available == 0) return;
      // After the server's close frame, only its FIN may follow.
      if (C.St == State::WaitFin) return Fail(C, "data after the server's close frame");
      FrameHead h;
      if (!ReadFrameHead(p, available, h)) return;
      if (h.Masked) return Fail(C, "masked frame from the server");
      // RSV1 is allowed only when permessage-deflate was agreed.
      if (h.Rsv23 || (h.Rsv1 && !C.Deflate)) return Fail(C, "reserved bits set");
      if (h.Length > kMaxMessage)
        return Fail(C, "frame of %llu bytes", static_cast<unsigned long long>(h.Length));
      // Waits until the whole payload has arrived. InPos moves past the frame before Frame runs,
      // so handlers see a consistent buffer.
      if (available - h.HeadSize < h.Length) return;
      C.InPos += h.HeadSize + static_cast<size_t>(h.Length);
      Frame(C, h, p + h.HeadSize, static_cast<size_t>(h.Length));
    }
  }

  void Frame(Conn& C, const FrameHead& H, const uint8_t* P, size_t N) {
    // Control frames must be final, at most 125 bytes and uncompressed. A ping is answered with a
    // pong carrying the same payload, and a pong is ignored.
    if (H.Opcode >= 0x8) {
      if (!H.Fin || N > 125 || H.Rsv1) return Fail(C, "malformed control frame");
      if (H.Opcode == kOpPing) return Send(C, kOpPong, P, N);
      if (H.Opcode == kOpPong) return;
      if (H.Opcode != kOpClose) return Fail(C, "unknown opcode %d", H.Opcode);
      // The code is the first two body bytes, big-endian, or 0 when the body is shorter. A close
      // the client did not start is an error, since every scenario closes from the client side.
      const unsigned code = N >= 2 ? (static_cast<unsigned>(P[0]) << 8 | P[1]) : 0;
      if (C.St != State::Closing)
        return Fail(C, "the server closed the connection (code %u)", code);
      if (code != kNormalClose) return Fail(C, "close answered with code %u, not 1000", code);
      // The client's own close has already been sent, so it only waits for the server's FIN in
      // Readable.
      C.St = State::WaitFin;
      return;
    }
    if (H.Opcode == kOpContinuation) {
      if (C.MessageOpcode < 0) return Fail(C, "continuation without a message");
      if (H.Rsv1) return Fail(C, "RSV1 on a continuation frame");
    } else if (H.Opcode == kOpText || H.Opcode == kOpBinary) {
      if (C.MessageOpcode >= 0) return Fail(C, "new message inside a fragmented one");
      // A single uncompressed frame is delivered straight from In without copying. Fragmented or
      // compressed messages are joined in C.Message first, and compressed ones are inflated as a
      // whole.
      if (H.Fin && !H.Rsv1) return Deliver(C, H.Opcode, P, N);
      C.MessageOpcode = H.Opcode;
      C.MessageCompressed = H.Rsv1;
      C.Message.clear();
    } else {
      return Fail(C, "unknown opcode %d", H.Opcode);
    }
    // The limit applies to the total across all fragments.
    if (C.Message.size() + N > kMaxMessage) return Fail(C, "message too large");
    C.Message.insert(C.Message.end(), P, P + N);
    if (!H.Fin) return;
    const int opcode = C.MessageOpcode;
    C.MessageOpcode = -1;
    if (C.MessageCompressed) {
      // FScratchIn is shared by all connections and holds only this message until the next
      // inflation; OnMessage uses it immediately.
      if (!C.Inflate.Message(C.Message.data(), C.Message.size(), FScratchIn))
        return Fail(C, "cannot inflate a message");
      // Under server_no_context_takeover each server message is compressed without earlier data,
      // so the inflater forgets it too.
      if (C.ServerNoContext) C.Inflate.Reset();
      return Deliver(C, opcode, FScratchIn.data(), FScratchIn.size());
    }
    Deliver(C, opcode, C.Message.data(), C.Message.size());
  }

  // Received grows before OnMessage, so handlers use Received - 1 as the message's sequence
  // number.
  void Deliver(Conn& C, int Opcode, const uint8_t* P, size_t N) {
    C.Received++;
    OnMessage(C, Opcode, P, N);
  }

  // Checks the 101 answer; false while it is incomplete or when it failed.
  bool Upgrade(Conn& C) {
    // The whole buffer is searched again each time more bytes arrive.
    const std::string_view data(reinterpret_cast<const char*>(C.In.data()), C.In.size());
    const size_t end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (data.size() > kMaxResponseHead) Fail(C, "answer head too long");
      return false;
    }
    const std::string head(data.substr(0, end));
    // InPos skips the head, so frames that arrive in the same read as the 101 are parsed right
    // away.
    C.InPos = end + 4;
    std::string why;
    if (!CheckAnswer(C, head, why)) {
      Fail(C, "handshake: %s", why.c_str());
      return false;
    }
    // Leaves Pending here, because End skips the decrement once the state is Open.
    FPending--;
    C.St = State::Open;
    C.Opened = true;
    OnOpen(C);
    return true;
  }

  static std::string Lower(std::string_view Text) {
    std::string out(Text);
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
  }

  static std::string_view Trim(std::string_view Text) {
    auto blank = [](char Ch) { return Ch == ' ' || Ch == '\t' || Ch == '\r'; };
    while (!Text.empty() && blank(Text.front())) Text.remove_prefix(1);
    while (!Text.empty() && blank(Text.back())) Text.remove_suffix(1);
    return Text;
  }

  // Always yields at least one part. Adjacent separators give empty parts, and each part is
  // trimmed. For example, "a, b,," gives "a", "b", "", "".
  static std::vector<std::string_view> Split(std::string_view Text, char Separator) {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
      const size_t at = Text.find(Separator, start);
      parts.push_back(Trim(Text.substr(start, at == std::string_view::npos ? at : at - start)));
      if (at == std::string_view::npos) return parts;
      start = at + 1;
    }
  }

  // Lines are split on "\n" with the trailing "\r" trimmed, and header names are compared in lower
  // case. Why receives the reason for a failure. Each extension entry must be the
  // permessage-deflate that was offered, listed only once.
  bool CheckAnswer(Conn& C, const std::string& Head, std::string& Why) {
    const std::vector<std::string_view> lines = Split(Head, '\n');
    const std::string_view status = lines.empty() ? std::string_view() : lines[0];
    // Accepts the 101 status line with or without a reason phrase. A line like "HTTP/1.1 1010"
    // fails because the 13th character must be a space.
    if (status.substr(0, 13) != "HTTP/1.1 101 " && status != "HTTP/1.1 101") {
      Why = "status line \"" + std::string(status.substr(0, 80)) + "\"";
      return false;
    }
    bool upgrade = false;
    bool connection = false;
    bool accept = false;
    std::vector<std::string_view> extensions;
    for (size_t i = 1; i < lines.size(); ++i) {
      const std::string_view line = lines[i];
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string name = Lower(Trim(line.substr(0, colon)));
      const std::string_view value = Trim(line.substr(colon + 1));
      if (name == "upgrade") {
        upgrade = Lower(value) == "websocket";
      } else if (name == "connection") {
        for (std::string_view token : Split(value, ','))
          if (Lower(token) == "upgrade") connection = true;
      } else if (name == "sec-websocket-accept") {
        // Exact comparison, since Base64 is case-sensitive.
        accept = value == C.Accept;
        if (!accept)
          Why = "Sec-WebSocket-Accept \"" + std::string(value) + "\", wanted " + C.Accept;
      } else if (name == "sec-websocket-extensions") {
        for (std::string_view e : Split(value, ',')) extensions.push_back(e);
        // Only the first extensions value is kept, for the report.
        if (FAgreed.empty()) FAgreed = value;
      }
    }
    // When several checks fail, the later assignment wins: a missing Connection overrides a
    // missing Upgrade. The accept message fills Why only if nothing else has.
    if (!upgrade) Why = "no \"Upgrade: websocket\"";
    if (!connection) Why = "no \"Connection: Upgrade\"";
    if (!accept && Why.empty()) Why = "no Sec-WebSocket-Accept";
    if (!upgrade || !connection || !accept) return false;
    for (std::string_view e : extensions) {
      const std::vector<std::string_view> params = Split(e, ';');
      // Rejects any extension when --deflate was not given, any other extension name, and a second
      // deflate entry.
      if (!FOpt.Deflate || Lower(params[0]) != kDeflateName || C.Deflate) {
        Why = "extension not offered: " + std::string(e);
        return false;
      }
      C.Deflate = true;
      // 15 applies when the server names no client window.
      int clientBits = 15;
      for (size_t i = 1; i < params.size(); ++i) {
        const size_t eq = params[i].find('=');
        const std::string key = Lower(Trim(params[i].substr(0, eq)));
        std::string_view value =
            eq == std::string_view::npos ? std::string_view() : Trim(params[i].substr(eq + 1));
        // Quoted parameter values are accepted as well.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
          value = value.substr(1, value.size() - 2);
        if (key == "server_no_context_takeover") {
          C.ServerNoContext = true;
        } else if (key == "client_no_context_takeover") {
          C.ClientNoContext = true;
        } else if (key == "client_max_window_bits") {
          // atoi turns a non-number into 0, which the range check rejects; for example, "abc"
          // fails here.
          clientBits = std::atoi(std::string(value).c_str());
          if (clientBits < 8 || clientBits > 15) {
            Why = "client_max_window_bits \"" + std::string(value) + "\"";
            return false;
          }
        } else if (key != "server_max_window_bits") {
          Why = "unknown deflate parameter " + key;
          return false;
        }
      }
      // zlib raises a raw window of 8 bits to 9, more than the server
      // allows; such a connection sends its messages uncompressed.
      C.CompressOut = clientBits >= 9;
      // The inflater is always started; the deflater only when this side compresses.
      if (!C.Inflate.Start() || (C.CompressOut && !C.Compress.Start(clientBits))) {
        Why = "zlib setup failed";
        return false;
      }
    }
    // Deflate was offered but the answer did not include it.
    if (FOpt.Deflate && !C.Deflate) {
      Why = "permessage-deflate refused";
      return false;
    }
    return true;
  }

  int FEpoll = -1;
  sockaddr_in FAddress{};
  std::string FHostHeader;
  std::vector<std::unique_ptr<Conn>> FSlots;
  // Raw pointers stay valid because FSlots holds each Conn by unique_ptr and never shrinks.
  std::vector<Conn*> FDirty;
  std::vector<Ended> FEnded;
  int FPending = 0;
  int FActive = 0;
  uint64_t FErrors = 0;
  std::string FAgreed;
  Bytes FScratchIn;
  Bytes FScratchOut;
  Bytes FReadBuffer;
};

// Per-process CPU at the ends of a measured window.
struct CpuWindow {
  // Begun is set when the window opens, even if the reading failed and left -1. Seconds() is then
  // -1 whenever either end is unknown.
  bool Begun = false;
  long long Start = -1;
  long long Stop = -1;
  double Seconds() const {
    return Start < 0 || Stop < 0 ? -1 : static_cast<double>(Stop - Start) * TickSeconds();
  }
};

// Sorts Values in place and takes the nearest rank, ceil(Q * n) clamped to 1..n. For n = 200 and Q
// = 0.99, rank = 198, which reads Values[197]. For n = 3 and Q = 0.5, rank = 2, the middle value.
double Percentile(std::vector<double>& Values, double Q) {
  if (Values.empty()) return -1;
  std::sort(Values.begin(), Values.end());
  size_t rank = static_cast<size_t>(Q * static_cast<double>(Values.size()) + 0.999999);
  rank = std::clamp<size_t>(rank, 1, Values.size());
  return Values[rank - 1];
}

// ---------------------------------------------------------------- churn

class Churn : public Engine {
 public:
  using Engine::Engine;

  // C loops run at once. Each slot is restarted from OnEnd until the window closes, and only
  // cycles ending inside the window count. The rate divides by Seconds rather than measured time.
  int Run() {
    const int loops = FOpt.Conns > 0 ? FOpt.Conns : 8;
    const double start = Now();
    FMeasureFrom = start + FOpt.Warmup;
    FMeasureTo = FMeasureFrom + FOpt.Seconds;
    const double deadline = FMeasureTo + FOpt.TimeOut;
    // FNextId gives every cycle a fresh Id, so payloads differ across cycles.
    for (int i = 0; i < loops; ++i) Start(Slot(static_cast<size_t>(i)), FNextId++);
    CpuWindow cpu;
    while (Now() < deadline) {
      const double now = Now();
      if (!cpu.Begun && now >= FMeasureFrom) {
        cpu.Begun = true;
        cpu.Start = ProcTicks(FOpt.ServerPid);
      }
      if (!FStopping && now >= FMeasureTo) {
        cpu.Stop = ProcTicks(FOpt.ServerPid);
        FStopping = true;
      }
      // After the window closes, no new cycle starts; the loop waits for those in progress to end.
      if (FStopping && Active() == 0) break;
      // The cap stops the loop once errors pile up, for example when every connect fails at once.
      if (Errors() > kErrorCap) break;
      Poll(kTickMs);
    }
    // Cycles still running at the deadline are counted as errors.
    if (Active() > 0) AbortAll("cycle not finished in time");
    const double seconds = FOpt.Seconds;
    const double cycles = static_cast<double>(FLatencies.size());
    const double cpuSeconds = cpu.Seconds();
    const double p50 = Percentile(FLatencies, 0.50) * 1e3;
    const double p99 = Percentile(FLatencies, 0.99) * 1e3;
    std::printf("churn: %d loops, %.0f cycles in %.1f s: %.0f cycles/s, p50 %.3f ms, p99 %.3f ms\n",
                loops, cycles, seconds, cycles / seconds, p50, p99);
    std::printf(
        "result scenario=churn loops=%d cycles=%.0f cycles_per_s=%.1f p50_ms=%.3f p99_ms=%.3f "
        "cpu_us_per_cycle=%.1f errors=%llu\n",
        loops, cycles, cycles / seconds, p50, p99,
        cpuSeconds < 0 || cycles == 0 ? -1 : cpuSeconds * 1e6 / cycles,
        static_cast<unsigned long long>(Errors()));
    // Fails if any error occurred or no cycle was measured.
    return Errors() == 0 && cycles > 0 ? 0 : 1;
  }

 protected:
  void OnOpen(Conn& C) override {
    // One message per cycle, with sequence 0.
    MakePayload(Kind::Text, C.Id, 0, FOpt.Size, FExpected);
    Send(C, kOpText, FExpected.data(), FExpected.size());
  }

  void OnMessage(Conn& C, int Opcode, const uint8_t* P, size_t N) override {
    // The first echo arrives with Received 1, so Received - 1 = 0 matches the payload sent in
    // OnOpen. Any second message fails.
    MakePayload(Kind::Text, C.Id, C.Received - 1, FOpt.Size, FExpected);
    if (C.Received != 1 || Opcode != kOpText || N != FExpected.size() ||
        std::memcmp(P, FExpected.data(), N) != 0)
      return Fail(C, "echo %llu differs from what was sent",
                  static_cast<unsigned long long>(C.Received - 1));
    StartClose(C);
  }

  void OnEnd(Conn& C, bool Clean) override {
    const double now = Now();
    // Measured from Start, before the socket exists, so latency covers connect, handshake, echo,
    // close and FIN. Only clean cycles with exactly one echo that end inside the window count.
    if (Clean && C.Received == 1 && now >= FMeasureFrom && now <= FMeasureTo)
      FLatencies.push_back(now - C.Started);
    // Restarts the same slot for the next cycle.
    if (!FStopping && Errors() <= kErrorCap) Start(C, FNextId++);
  }

 private:
  uint64_t FNextId = 0;
  double FMeasureFrom = 0;
  double FMeasureTo = 0;
  bool FStopping = false;
  std::vector<double> FLatencies;
  Bytes FExpected;
};

// ---------------------------------------------------------------- handshakes

class Handshakes : public Engine {
 public:
  using Engine::Engine;

  // First opens Count connections with at most Parallel pending, then holds them idle while
  // measuring server CPU, then closes them all. Server RSS is read before opening and during the
  // hold.
  int Run() {
    const int count = FOpt.Count;
    const int parallel = std::max(1, FOpt.Parallel);
    const long long rssBefore = ProcStatus(FOpt.ServerPid, "VmRSS");
    const double start = Now();
    const double openDeadline = start + FOpt.TimeOut;
    int started = 0;
    // FOpened + FFailed counts finished handshakes, successful or not.
    while (FOpened + FFailed < count && Now() < openDeadline) {
      while (started < count && Pending() < parallel) {
        // The slot index doubles as the Id, so each connection has its own slot and slots are
        // never reused here.
        Start(Slot(static_cast<size_t>(started)), static_cast<uint64_t>(started));
        started++;
      }
      Poll(kTickMs);
    }
    if (FOpened + FFailed < count) {
      Error(nullptr, "%d handshakes not done in %.0f s", count - FOpened - FFailed, FOpt.TimeOut);
      for (size_t i = 0; i < SlotCount(); ++i) {
        Conn& c = Slot(i);
        if (c.St == State::Connecting || c.St == State::Upgrading)
          Fail(c, "handshake not done in time");
      }
      // One round with no wait runs the OnEnd handlers of the connections just failed, so they are
      // counted in FFailed.
      Poll(0);
    }
    const double last = FOpened > 0 ? FLastOpen : Now();
    // The rate is measured up to the last successful handshake; the floor avoids dividing by zero.
    const double rate = FOpened > 0 ? FOpened / std::max(last - start, 1e-9) : 0;
    std::printf("handshakes: %d of %d in %.3f s: %.0f handshakes/s\n", FOpened, count, last - start,
                rate);
    std::fflush(stdout);

    // Idle hold: CPU from one second after the last handshake to the end.
    const double holdEnd = last + FOpt.Hold;
    // The first second after the last handshake is left out of the idle CPU window.
    const double idleFrom = last + 1;
    CpuWindow cpu;
    while (Now() < holdEnd) {
      if (!cpu.Begun && Now() >= idleFrom) {
        cpu.Begun = true;
        cpu.Start = ProcTicks(FOpt.ServerPid);
      }
      Poll(kTickMs * 5);
    }
    const double idleEnd = Now();
    cpu.Stop = ProcTicks(FOpt.ServerPid);
    const long long rssHold = ProcStatus(FOpt.ServerPid, "VmRSS");
    const long long threads = ProcStatus(FOpt.ServerPid, "Threads");
    const int held = Active();
    // Connections lost during the hold are reported as one extra error, in addition to the errors
    // their own failures recorded.
    if (held != FOpened) Error(nullptr, "%d connections lost while idle", FOpened - held);

    const double closeDeadline = Now() + FOpt.TimeOut;
    // StartClose skips connections that are not Open.
    for (size_t i = 0; i < SlotCount(); ++i) StartClose(Slot(i));
    while (Active() > 0 && Now() < closeDeadline) Poll(kTickMs);
    if (Active() > 0) AbortAll("close handshake not done in time");

    const double idleSeconds = cpu.Begun ? idleEnd - idleFrom : -1;
    const double idleCpu = cpu.Seconds();
    // KiB per connection is RSS growth divided by connections opened, or -1 when either reading or
    // the count is missing.
    const double perConn = rssBefore < 0 || rssHold < 0 || FOpened == 0
                               ? -1
                               : static_cast<double>(rssHold - rssBefore) / FOpened;
    std::printf(
        "handshakes: held %d; server RSS %lld -> %lld KiB (%.1f KiB per connection), "
        "%lld threads, idle CPU %.0f ms in %.1f s\n",
        held, rssBefore, rssHold, perConn, threads, idleCpu * 1e3, idleSeconds);
    std::printf(
        "result scenario=handshakes count=%d opened=%d handshakes_per_s=%.1f rss_before_kib=%lld "
        "rss_hold_kib=%lld kib_per_conn=%.2f threads=%lld idle_cpu_ms=%.1f idle_s=%.2f "
        "errors=%llu\n",
        count, FOpened, rate, rssBefore, rssHold, perConn, threads,
        idleCpu < 0 ? -1 : idleCpu * 1e3, idleSeconds, static_cast<unsigned long long>(Errors()));
    return Errors() == 0 && FOpened == count ? 0 : 1;
  }

 protected:
  void OnOpen(Conn&) override {
    FOpened++;
    FLastOpen = Now();
  }
  void OnMessage(Conn& C, int, const uint8_t*, size_t) override {
    Fail(C, "message on an idle connection");
  }
  // Only connections that never opened count as failed.
  void OnEnd(Conn& C, bool) override {
    if (!C.Opened) FFailed++;
  }

 private:
  int FOpened = 0;
  int FFailed = 0;
  double FLastOpen = 0;
};

// ---------------------------------------------------------------- echo

class Echo : public Engine {
 public:
  using Engine::Engine;

  // Opens every connection with at most 100 pending, then runs until all have ended. At the end of
  // the window, connections with nothing in flight close at once; the rest close when their last
  // echo arrives.
  int Run() {
    const int conns = FOpt.Conns > 0 ? FOpt.Conns : 100;
    FKind = FOpt.Deflate ? Kind::Prose : FOpt.Binary ? Kind::Binary : Kind::Text;
    FOpcode = FOpt.Binary ? kOpBinary : kOpText;
    const double openDeadline = Now() + FOpt.TimeOut;
    int started = 0;
    while (FOpened + FFailed < conns && Now() < openDeadline) {
      while (started < conns && Pending() < 100) {
        Start(Slot(static_cast<size_t>(started)), static_cast<uint64_t>(started));
        started++;
      }
      Poll(kTickMs);
    }
    // The run goes on with the connections that did open.
    if (FOpened < conns) Error(nullptr, "%d of %d connections not opened", conns - FOpened, conns);

    const double start = Now();
    const double measureFrom = start + FOpt.Warmup;
    const double measureTo = measureFrom + FOpt.Seconds;
    CpuWindow cpu;
    uint64_t countFrom = 0;
    uint64_t countTo = 0;
    double wallFrom = 0;
    double wallTo = 0;
    // Normally ends once every connection has completed its close handshake after the window.
    while (Active() > 0) {
      const double now = Now();
      if (!cpu.Begun && now >= measureFrom) {
        cpu.Begun = true;
        cpu.Start = ProcTicks(FOpt.ServerPid);
        countFrom = FEchoes;
        wallFrom = now;
      }
      if (!FStopping && now >= measureTo) {
        cpu.Stop = ProcTicks(FOpt.ServerPid);
        countTo = FEchoes;
        wallTo = now;
        FStopping = true;
        for (size_t i = 0; i < SlotCount(); ++i) {
          Conn& c = Slot(i);
          // Connections with echoes still in flight close later, from OnMessage.
          if (c.St == State::Open && c.Sent == c.Received) StartClose(c);
        }
      }
      if (now >= measureTo + FOpt.TimeOut) {
        AbortAll("echoes or close not done in time");
        break;
      }
      // Sleeps until the next milestone, rounded down to whole milliseconds plus one and capped at
      // kTickMs. 3.4 ms before measureFrom gives 4 ms; 0.5 s away gives 10 ms.
      const double next = FStopping    ? measureTo + FOpt.TimeOut
                          : !cpu.Begun ? measureFrom
                                       : measureTo;
      Poll(std::clamp(static_cast<int>((next - now) * 1e3) + 1, 0, kTickMs));
    }
    // If every connection ended before the window closed, the window ends now.
    if (!FStopping) {
      wallTo = Now();
      countTo = FEchoes;
    }
    // Connections that all died before the window leave it empty.
    const double seconds = cpu.Begun && wallTo > wallFrom ? wallTo - wallFrom : -1;
    const double messages = seconds > 0 ? static_cast<double>(countTo - countFrom) : 0;
    const double rate = seconds > 0 ? messages / seconds : 0;
    const double cpuSeconds = cpu.Seconds();
    const double cpuPer = cpuSeconds < 0 || messages == 0 ? -1 : cpuSeconds * 1e6 / messages;
    // Server CPU as a percentage of one core over the window.
    const double cpuShare = seconds > 0 && cpuSeconds >= 0 ? cpuSeconds / seconds * 100 : -1;
    std::printf(
        "echo: %d connections, %d in flight, %zu bytes%s: %.0f messages in %.2f s: "
        "%.0f msg/s, server CPU %.2f us/msg (%.0f%% of a core)\n",
        conns, FOpt.Inflight, FOpt.Size, FOpt.Deflate ? " deflated" : "", messages, seconds, rate,
        cpuPer, cpuShare);
    if (FOpt.Deflate) std::printf("echo: the server agreed to \"%s\"\n", Agreed().c_str());
    std::printf(
        "result scenario=echo conns=%d inflight=%d size=%zu binary=%d deflate=%d messages=%.0f "
        "msgs_per_s=%.1f cpu_us_per_msg=%.2f server_cpu_pct=%.1f errors=%llu\n",
        conns, FOpt.Inflight, FOpt.Size, FOpt.Binary ? 1 : 0, FOpt.Deflate ? 1 : 0, messages, rate,
        cpuPer, cpuShare, static_cast<unsigned long long>(Errors()));
    return Errors() == 0 && messages > 0 ? 0 : 1;
  }

 protected:
  void OnOpen(Conn& C) override {
    FOpened++;
    // Starts Inflight messages at once. A connection that opens after the window closes sends
    // nothing and closes.
    for (int i = 0; i < FOpt.Inflight && !FStopping; ++i) SendNext(C);
    if (FStopping) StartClose(C);
  }

  void OnMessage(Conn& C, int Opcode, const uint8_t* P, size_t N) override {
    // Echoes must return in send order for this sequence number to match the payload.
    const uint64_t seq = C.Received - 1;
    if (seq >= C.Sent)
      return Fail(C, "echo %llu was never sent", static_cast<unsigned long long>(seq));
    MakePayload(FKind, C.Id, seq, FOpt.Size, FExpected);
    if (Opcode != FOpcode || N != FExpected.size() || std::memcmp(P, FExpected.data(), N) != 0)
      return Fail(C, "echo %llu differs from what was sent (%s, %zu bytes)",
                  static_cast<unsigned long long>(seq), Opcode == kOpText ? "text" : "binary", N);
    FEchoes++;
    // Each echo triggers the next send, keeping Inflight messages in flight per connection.
    if (!FStopping)
      SendNext(C);
    else if (C.Received == C.Sent)
      StartClose(C);
  }

  void OnEnd(Conn& C, bool) override {
    if (!C.Opened) FFailed++;
  }

 private:
  void SendNext(Conn& C) {
    // C.Sent is the new message's sequence number; Send increments it afterwards.
    MakePayload(FKind, C.Id, C.Sent, FOpt.Size, FPayload);
    Send(C, FOpcode, FPayload.data(), FPayload.size());
  }

  Kind FKind = Kind::Text;
  int FOpcode = kOpText;
  int FOpened = 0;
  int FFailed = 0;
  bool FStopping = false;
  uint64_t FEchoes = 0;
  Bytes FPayload;
  Bytes FExpected;
};

// ---------------------------------------------------------------- self-test

Bytes FromHex(const char* Text) {
  // Reads pairs of hex digits and skips spaces.
  Bytes out;
  for (const char* p = Text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::strtoul(std::string(p, 2).c_str(), nullptr, 16)));
    p += 2;
  }
  return out;
}

int SelfTest() {
  int passed = 0;
  int failed = 0;
  auto check = [&](bool Ok, const char* What) {
    (Ok ? passed : failed)++;
    if (!Ok) std::fprintf(stderr, "selftest: FAILED %s\n", What);
  };

  // Checks AcceptFor against a known key and answer pair, then Base64 padding for one and two
  // leftover bytes.
  check(AcceptFor("dGhlIHNhbXBsZSBub25jZQ==") == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=",
        "Sec-WebSocket-Accept of the sample nonce");
  check(Base64(reinterpret_cast<const uint8_t*>("ab"), 2) == "YWI=" &&
            Base64(reinterpret_cast<const uint8_t*>("a"), 1) == "YQ==",
        "base64 padding");

  // The masked "Hello" of the protocol's own example.
  const std::string hello = "Hello";
  Bytes frame;
  AppendFrame(frame, kOpText, false, reinterpret_cast<const uint8_t*>(hello.data()), hello.size(),
              0x37FA213D);
  check(frame == FromHex("81 85 37 FA 21 3D 7F 9F 4D 51 58"), "masked Hello frame");

  // Length encodings, and the word-wise mask undone byte by byte.
  struct LengthCase {
    size_t Size;
    const char* Head;
  };
  // Each size sits at a boundary of the length encodings: 125 is the largest 7-bit length, 126 and
  // 65535 use 16 bits, and 65536 is the first that needs 64 bits.
  const LengthCase lengths[] = {{125, "82 FD"},
                                {126, "82 FE 00 7E"},
                                {65535, "82 FE FF FF"},
                                {65536, "82 FF 00 00 00 00 00 01 00 00"}};
  for (const LengthCase& l : lengths) {
    Bytes payload;
    MakePayload(Kind::Binary, 7, l.Size, l.Size, payload);
    Bytes out;
    AppendFrame(out, kOpBinary, false, payload.data(), payload.size(), 0xA1B2C3D4);
    const Bytes head = FromHex(l.Head);
    FrameHead h;
    bool ok = out.size() == head.size() + 4 + l.Size &&
              std::equal(head.begin(), head.end(), out.begin()) &&
              ReadFrameHead(out.data(), out.size(), h) && h.Masked && h.Length == l.Size &&
              h.HeadSize == head.size() + 4 && !ReadFrameHead(out.data(), head.size() + 3, h);
    const uint8_t key[4] = {0xA1, 0xB2, 0xC3, 0xD4};
    // Unmasks byte by byte to confirm the word-wise masking in AppendFrame.
    for (size_t i = 0; ok && i < l.Size; ++i)
      ok = (out[head.size() + 4 + i] ^ key[i & 3]) == payload[i];
    check(ok, "frame length encoding and mask");
  }

  FrameHead h;
  const Bytes serverHello = FromHex("81 05 48 65 6C 6C 6F");
  check(ReadFrameHead(serverHello.data(), serverHello.size(), h) && h.Fin && !h.Masked &&
            h.Opcode == kOpText && h.Length == 5 && h.HeadSize == 2 &&
            !ReadFrameHead(serverHello.data(), 1, h),
        "unmasked server frame header");

  // The compressed "Hello" of the permessage-deflate examples, twice with
  // context kept (the second refers back to the first).
  Inflater inflater;
  Bytes text;
  const Bytes first = FromHex("F2 48 CD C9 C9 07 00");
  const Bytes second = FromHex("F2 00 11 00 00");
  bool ok = inflater.Start() && inflater.Message(first.data(), first.size(), text) &&
            std::string(text.begin(), text.end()) == "Hello" &&
            inflater.Message(second.data(), second.size(), text) &&
            std::string(text.begin(), text.end()) == "Hello";
  check(ok, "inflate the sample messages");

  Deflater deflater;
  Inflater back;
  ok = deflater.Start(15) && back.Start();
  // Three messages pass through one deflater and inflater pair with context kept. Each must
  // compress below half its size and come back unchanged.
  for (uint64_t seq = 0; ok && seq < 3; ++seq) {
    Bytes prose;
    Bytes packed;
    MakePayload(Kind::Prose, 3, seq, 1024, prose);
    ok = deflater.Message(prose.data(), prose.size(), packed) && packed.size() < prose.size() / 2 &&
         back.Message(packed.data(), packed.size(), text) && text == prose;
  }
  check(ok, "deflate and inflate compressible text");

  // The same inputs must give the same printable bytes, and a different message number or
  // connection must give different bytes.
  Bytes a;
  Bytes b;
  MakePayload(Kind::Text, 1, 2, 32, a);
  MakePayload(Kind::Text, 1, 2, 32, b);
  ok = a == b;
  for (uint8_t ch : a) ok = ok && ch > 0x20 && ch < 0x7F;
  MakePayload(Kind::Text, 1, 3, 32, b);
  ok = ok && a != b;
  MakePayload(Kind::Text, 2, 2, 32, b);
  check(ok && a != b, "payloads printable and distinct per connection and message");

  std::printf("selftest: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

// ---------------------------------------------------------------- main

bool ParseNumber(const char* Text, double& Value) {
  // The whole string must be a non-negative number, so "3s" and "-1" are rejected.
  char* end = nullptr;
  Value = std::strtod(Text, &end);
  return end != Text && *end == '\0' && Value >= 0;
}

// The scenario name comes first. --binary and --deflate take no value, --host takes text, and
// every other option takes a number. An unknown option returns false, which gives the usage text
// and exit 2. Numeric values are truncated when cast, so --port 8080.9 becomes 8080.
bool ParseArgs(int Argc, char** Argv, Options& O) {
  if (Argc < 2) return false;
  O.Scenario = Argv[1];
  for (int i = 2; i < Argc; ++i) {
    const std::string arg = Argv[i];
    if (arg == "--binary") {
      O.Binary = true;
      continue;
    }
    if (arg == "--deflate") {
      O.Deflate = true;
      continue;
    }
    // A value-taking option must not be the last argument.
    if (i + 1 >= Argc) return false;
    if (arg == "--host") {
      O.Host = Argv[++i];
      continue;
    }
    double v = 0;
    if (!ParseNumber(Argv[++i], v)) return false;
    if (arg == "--port")
      O.Port = static_cast<int>(v);
    else if (arg == "--server-pid")
      O.ServerPid = static_cast<int>(v);
    else if (arg == "--conns")
      O.Conns = static_cast<int>(v);
    else if (arg == "--inflight")
      O.Inflight = static_cast<int>(v);
    else if (arg == "--size")
      O.Size = static_cast<size_t>(v);
    else if (arg == "--seconds")
      O.Seconds = v;
    else if (arg == "--warmup")
      O.Warmup = v;
    else if (arg == "--count")
      O.Count = static_cast<int>(v);
    else if (arg == "--parallel")
      O.Parallel = static_cast<int>(v);
    else if (arg == "--hold")
      O.Hold = v;
    else if (arg == "--timeout")
      O.TimeOut = v;
    else
      return false;
  }
  return true;
}

// Room for every socket the run opens.
bool RaiseFileLimit(size_t Needed) {
  // Raises the soft limit as far as the hard limit allows, then reports whether it now reaches
  // Needed.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= Needed) return true;
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, std::max<rlim_t>(Needed, limit.rlim_cur));
  setrlimit(RLIMIT_NOFILE, &limit);
  return getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= Needed;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseArgs(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (options.Scenario == "selftest") return SelfTest();

  in_addr address{};
  // The host must parse as IPv4 with a first byte of 127.
  if (inet_pton(AF_INET, options.Host.c_str(), &address) != 1 ||
      (ntohl(address.s_addr) >> 24) != 127) {
    std::fprintf(stderr, "kst_wsload: --host must be a loopback address (127.x.x.x)\n");
    return 2;
  }
  if (options.Port <= 0 || options.Port > 65535 || options.Size > kMaxMessage ||
      options.Inflight < 1 || options.Seconds <= 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // A peer that resets makes send fail with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  // Handshakes needs one socket per connection; the other scenarios reserve at least 100. 64 more
  // are left spare.
  const size_t sockets = static_cast<size_t>(
      options.Scenario == "handshakes" ? options.Count : std::max(options.Conns, 100));
  if (!RaiseFileLimit(sockets + 64)) {
    std::fprintf(stderr, "kst_wsload: the descriptor limit is below %zu (ulimit -n)\n",
                 sockets + 64);
    return 2;
  }

  if (options.Scenario == "churn") {
    Churn run(options);
    // Runs the scenario only when the epoll instance was created.
    return run.Ok() ? run.Run() : 1;
  }
  if (options.Scenario == "handshakes") {
    if (options.Count < 1) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    Handshakes run(options);
    return run.Ok() ? run.Run() : 1;
  }
  if (options.Scenario == "echo") {
    Echo run(options);
    return run.Ok() ? run.Run() : 1;
  }
  std::fputs(kUsage, stderr);
  return 2;
}
