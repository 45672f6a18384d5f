/*
 * Helpers for time stamps, randomness, hex decoding, string replacement and the executable's
 * directory. Random bytes flow from RandomBytes into one process-wide TRandomPool, which refills a
 * 4 KiB buffer from getrandom under its mutex and zeroes each byte it hands out; large requests
 * bypass the pool. NewGuid draws its bytes through that path, and HexToString is built on
 * HexToBytes.
 */
#include "base/kstBase_Helpers.h"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/kstBase_Exceptions.h"

namespace kst {

std::string LocalTimeStampMs() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Only the sub-second remainder, 0..999, is kept, for the zzz field.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) %
                  std::chrono::seconds(1);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  // Each % keeps a field to its printed width, so the text stays 17 digits and always fits the
  // buffer.
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%03d", (local.tm_year + 1900) % 10000,
                (local.tm_mon + 1) % 100, local.tm_mday % 100, local.tm_hour % 100,
                local.tm_min % 100, local.tm_sec % 100, static_cast<int>(ms.count()) % 1000);
  return text;
}

namespace {
constexpr char kRandomFailed[] = "Random source failed";
constexpr char kInvalidHex[] = "' is not a valid hexadecimal text";
constexpr char kSelfExe[] = "/proc/self/exe";

}  // namespace

namespace {

void FillFromKernel(uint8_t* Out, size_t N) {
  size_t done = 0;
  while (done < N) {
    const ssize_t got = getrandom(Out + done, N - done, 0);
    if (got < 0) {
      // A signal interrupting the call is retried; any other failure raises.
      if (errno == EINTR) continue;
      throw TkstException(kRandomFailed);
    }
    // getrandom may return fewer bytes than asked, so the loop resumes where it stopped.
    done += static_cast<size_t>(got);
  }
}

// One pool for the whole process: a system call per 4 KiB of randomness, and
// no generator state in every thread that asks (with one thread per
// connection, a per-thread generator would cost every connection its own).
class TRandomPool {
 public:
  TRandomPool() {
    // Registered once, at the pool's first use; the child handler marks the buffer spent, so the
    // child's first request refills it.
    pthread_atfork(nullptr, nullptr, [] { Instance().ForgetInChild(); });
  }

  static TRandomPool& Instance() {
    static TRandomPool pool;
    return pool;
  }

  void Take(uint8_t* Out, size_t N) {
    // Requests over a quarter of the pool (1024 bytes) go straight to the kernel and leave the
    // pool untouched.
    if (N > kPoolBytes / 4) {
      FillFromKernel(Out, N);
      return;
    }
    std::lock_guard<std::mutex> guard(FLock);
    // A request that does not fit in the remainder discards it and refills the whole buffer. For
    // example, with FUsed at 4000, a 200-byte request refills and is served from offset 0.
    if (FUsed + N > kPoolBytes) {
      FillFromKernel(FBytes, kPoolBytes);
      FUsed = 0;
    }
    std::memcpy(Out, FBytes + FUsed, N);
    // Bytes handed out are never handed out again, nor kept.
    std::memset(FBytes + FUsed, 0, N);
    FUsed += N;
  }

 private:
  static constexpr size_t kPoolBytes = 4096;

  // A forked child must not repeat what its parent will hand out. The child
  // runs this with one thread, before anything else.
  void ForgetInChild() { FUsed = kPoolBytes; }

  std::mutex FLock;
  uint8_t FBytes[kPoolBytes] = {};
  // Starts at kPoolBytes, so the first Take refills before handing anything out.
  size_t FUsed = kPoolBytes;
};

}  // namespace

void RandomBytes(uint8_t* Out, size_t N) {
  // A zero-byte request returns before the pool is touched.
  if (N == 0) return;
  TRandomPool::Instance().Take(Out, N);
}

namespace {

int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}
}  // namespace

std::vector<uint8_t> JoinBytes(const uint8_t* A, size_t ASize, const uint8_t* B, size_t BSize) {
  std::vector<uint8_t> joined;
  joined.reserve(ASize + BSize);
  if (ASize > 0) joined.insert(joined.end(), A, A + ASize);
  if (BSize > 0) joined.insert(joined.end(), B, B + BSize);
  return joined;
}

std::string NewGuid() {
  uint8_t b[16];
  RandomBytes(b, sizeof b);
  // With the line below, the high nibble of byte 6 becomes 4 and the top two bits of byte 8 become
  // binary 10, as RFC 4122 requires of a random UUID; the other 122 bits stay random.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string guid(32, '0');
  // Each byte yields two characters, high nibble first, with no dashes.
  for (size_t i = 0; i < 16; ++i) {
    guid[2 * i] = kHex[b[i] >> 4];
    guid[2 * i + 1] = kHex[b[i] & 0x0F];
  }
  return guid;
}

std::string ReplaceAll(const std::string& Text, const std::string& From, const std::string& To) {
  // Without this, find would match an empty From at the same position forever and never advance.
  if (From.empty()) return Text;
  std::string result;
  result.reserve(Text.size());
  size_t start = 0;
  for (;;) {
    const size_t hit = Text.find(From, start);
    if (hit == std::string::npos) break;
    result.append(Text, start, hit - start);
    result += To;
    // Searching resumes after the match, so text from To is never rescanned and overlaps are
    // skipped. For example, "aaa" with From "aa" replaces only the first two characters.
    start = hit + From.size();
  }
  // Appends the tail after the last match, or the whole Text when nothing matched.
  result.append(Text, start, std::string::npos);
  return result;
}

uint64_t Ticks() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t ElapsedTicks(uint64_t Old, uint64_t New) { return New >= Old ? New - Old : 0; }

std::vector<uint8_t> HexToBytes(const std::string& Text) {
  // The size rounds down, so an odd last digit is never read.
  std::vector<uint8_t> bytes(Text.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int hi = HexDigit(Text[2 * i]);
    const int lo = HexDigit(Text[2 * i + 1]);
    if (hi < 0 || lo < 0) throw TkstConvertError("'" + Text + kInvalidHex);
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return bytes;
}

std::string HexToString(const std::string& Text) {
  const std::vector<uint8_t> bytes = HexToBytes(Text);
  return std::string(bytes.begin(), bytes.end());
}

std::string ApplicationPath() {
  std::string path(256, '\0');
  for (;;) {
    // readlink writes no terminator. A result that fills the buffer may be truncated, so the
    // buffer doubles and the call is retried.
    const ssize_t n = readlink(kSelfExe, path.data(), path.size());
    // Falls back to the current directory when the link cannot be read.
    if (n < 0) return "./";
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      break;
    }
    path.resize(path.size() * 2);
  }
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

}  // namespace kst
