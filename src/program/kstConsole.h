#pragma once
// Console input for the command loop: whole lines from standard input, of any
// length, and a clean stop on SIGINT or SIGTERM.

#include <signal.h>

#include <cstdint>
#include <string>

namespace kst {

enum TkstConsoleRead : uint8_t { crLine, crEnd, crSignal };

inline constexpr char kConsoleReadFailed[] = "Console input failed: ";

class TkstConsoleInput {
 public:
  // With CatchSignals, SIGINT and SIGTERM are blocked for the calling thread
  // (and every thread it starts afterwards) and taken through a signalfd, so
  // construct this before any other thread exists. Raises TkstIOError when
  // that fails.
  explicit TkstConsoleInput(int Fd, bool CatchSignals = true);
  ~TkstConsoleInput();
  TkstConsoleInput(const TkstConsoleInput&) = delete;
  TkstConsoleInput& operator=(const TkstConsoleInput&) = delete;

  // Waits for the next line. crLine: Line holds it without its line ending
  // (LF or CR LF); a last line without a line ending still counts. crEnd: end
  // of input. crSignal: SIGINT or SIGTERM arrived. A failed read raises
  // TkstIOError.
  TkstConsoleRead ReadLine(std::string& Line);

 private:
  bool TakeLine(std::string& Line);

  int FFd;
  int FSignalFd = -1;
  sigset_t FOldMask;
  std::string FBuffer;
  size_t FStart = 0;  // first byte of the next line in FBuffer
  size_t FScan = 0;   // bytes before this hold no LF
  bool FEnd = false;
};

}  // namespace kst
