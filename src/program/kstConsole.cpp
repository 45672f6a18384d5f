/*
 * Reads whole lines from a descriptor into a growing buffer and, when asked, turns SIGINT and
 * SIGTERM into a readable signalfd, so one poll waits on both input and a stop request. The
 * constructor blocks the signals and opens the signalfd, and the destructor closes it and restores
 * the old mask. ReadLine first hands out lines already buffered through TakeLine, and it polls and
 * reads only when no line is complete. FStart and FScan keep consumed lines and the unterminated
 * tail from being searched again.
 */
#include "program/kstConsole.h"

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/kstBase_Exceptions.h"

namespace kst {

namespace {

[[noreturn]] void RaiseReadFailed(int Error) {
  throw TkstIOError(kConsoleReadFailed + std::string(std::strerror(Error)));
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

TkstConsoleInput::TkstConsoleInput(int Fd, bool CatchSignals) : FFd(Fd) {
  sigemptyset(&FOldMask);
  if (!CatchSignals) return;
  const sigset_t set = StopSignals();
  if (const int error = pthread_sigmask(SIG_BLOCK, &set, &FOldMask); error != 0)
    RaiseReadFailed(error);
  FSignalFd = signalfd(-1, &set, SFD_CLOEXEC);
  if (FSignalFd < 0) {
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &FOldMask, nullptr);
    RaiseReadFailed(error);
  }
}

TkstConsoleInput::~TkstConsoleInput() {
  if (FSignalFd < 0) return;
  close(FSignalFd);
  pthread_sigmask(SIG_SETMASK, &FOldMask, nullptr);
}

bool TkstConsoleInput::TakeLine(std::string& Line) {
  // The search for LF starts at FScan, so bytes already searched are skipped. At end of input, a
  // last line without LF is still returned. For example, "ab\r\ncd" followed by end of input gives
  // "ab", then "cd", then false.
  const size_t lf = FBuffer.find('\n', FScan);
  size_t end;
  if (lf != std::string::npos) {
    end = lf;
  } else if (FEnd && FStart < FBuffer.size()) {
    end = FBuffer.size();
  } else {
    FScan = FBuffer.size();
    return false;
  }
  size_t stop = end;
  if (stop > FStart && FBuffer[stop - 1] == '\r') --stop;
  Line.assign(FBuffer, FStart, stop - FStart);
  FStart = FScan = end < FBuffer.size() ? end + 1 : end;
  return true;
}

TkstConsoleRead TkstConsoleInput::ReadLine(std::string& Line) {
  for (;;) {
    if (TakeLine(Line)) return crLine;
    if (FEnd) return crEnd;

    pollfd fds[2] = {{FFd, POLLIN, 0}, {FSignalFd, POLLIN, 0}};
    const nfds_t count = FSignalFd >= 0 ? 2 : 1;
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      RaiseReadFailed(errno);
    }
    // The signal is checked before input, so a stop is reported even when input is ready at the
    // same time.
    if (count == 2 && (fds[1].revents & POLLIN)) {
      signalfd_siginfo info;
      if (read(FSignalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) return crSignal;
    }
    if (fds[0].revents & POLLNVAL) RaiseReadFailed(EBADF);
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;

    // Drop the lines already handed out before the buffer grows.
    if (FStart > 0) {
      FBuffer.erase(0, FStart);
      FScan -= FStart;
      FStart = 0;
    }
    char chunk[65536];
    const ssize_t n = read(FFd, chunk, sizeof chunk);
    if (n > 0) {
      FBuffer.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      FEnd = true;
    } else if (errno != EINTR && errno != EAGAIN) {
      RaiseReadFailed(errno);
    }
  }
}

}  // namespace kst
