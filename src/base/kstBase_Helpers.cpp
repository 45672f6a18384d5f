#include "base/kstBase_Helpers.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>

#include "base/kstBase_Exceptions.h"

namespace kst {

namespace {
constexpr char kRandomFailed[] = "Random source failed";

void RandomBytes(uint8_t* Out, size_t N) {
  size_t done = 0;
  while (done < N) {
    const ssize_t got = getrandom(Out + done, N - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw TkstException(kRandomFailed);
    }
    done += static_cast<size_t>(got);
  }
}
}  // namespace

std::string NewGuid() {
  uint8_t b[16];
  RandomBytes(b, sizeof b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string guid(32, '0');
  for (size_t i = 0; i < 16; ++i) {
    guid[2 * i] = kHex[b[i] >> 4];
    guid[2 * i + 1] = kHex[b[i] & 0x0F];
  }
  return guid;
}

}  // namespace kst
