#include "program/kstConsole.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "base/kstBase_Exceptions.h"

namespace kst {
namespace {

// A pipe whose ends are closed on scope exit.
struct TPipe {
  int Read = -1, Write = -1;
  TPipe() {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    Read = fds[0];
    Write = fds[1];
  }
  ~TPipe() {
    CloseWrite();
    if (Read >= 0) close(Read);
  }
  void CloseWrite() {
    if (Write >= 0) close(Write);
    Write = -1;
  }
  void Put(const std::string& Text) {
    for (size_t done = 0; done < Text.size();) {
      const ssize_t n = write(Write, Text.data() + done, Text.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
  }
};

TEST(ConsoleInput, LinesOfAnyLengthAndLineEnding) {
  const std::string longLine(1 << 20, 'x');
  TPipe pipe;
  // Written from a thread: the long line does not fit in the pipe at once,
  // and the pieces split lines and CR LF pairs at odd places.
  std::thread writer([&] {
    pipe.Put("exit\nHe");
    pipe.Put("lp\r");
    pipe.Put("\n\n \r\n{\"a\":1}\r\r\n");
    pipe.Put(longLine + "\n");
    pipe.Put("last without line end");
    pipe.CloseWrite();
  });
  TkstConsoleInput input(pipe.Read, false);
  std::vector<std::string> lines;
  std::string line;
  TkstConsoleRead result;
  while ((result = input.ReadLine(line)) == crLine) lines.push_back(line);
  writer.join();
  EXPECT_EQ(result, crEnd);
  const std::vector<std::string> expected = {
      "exit", "Help", "", " ", "{\"a\":1}\r", longLine, "last without line end"};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(input.ReadLine(line), crEnd) << "end of input stays the end";
}

TEST(ConsoleInput, EmptyInputEndsAtOnce) {
  TPipe pipe;
  pipe.CloseWrite();
  TkstConsoleInput input(pipe.Read, false);
  std::string line;
  EXPECT_EQ(input.ReadLine(line), crEnd);
}

bool IsBlocked(int Signal) {
  sigset_t current;
  pthread_sigmask(SIG_BLOCK, nullptr, &current);
  return sigismember(&current, Signal) == 1;
}

TEST(ConsoleInput, StopSignalsEndTheWait) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ASSERT_FALSE(IsBlocked(signal));
    TPipe pipe;
    {
      TkstConsoleInput input(pipe.Read);
      EXPECT_TRUE(IsBlocked(signal));
      pipe.Put("before\n");
      // Blocked, so it waits for the signalfd instead of ending the process.
      ASSERT_EQ(pthread_kill(pthread_self(), signal), 0);
      std::string line;
      // Whichever is seen first, the signal ends the reading.
      TkstConsoleRead result = input.ReadLine(line);
      if (result == crLine) {
        EXPECT_EQ(line, "before");
        result = input.ReadLine(line);
      }
      EXPECT_EQ(result, crSignal);
    }
    EXPECT_FALSE(IsBlocked(signal)) << "the old signal mask is restored";
  }
}

TEST(ConsoleInput, ReadFailureRaises) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  close(fds[1]);
  TkstConsoleInput input(fds[0], false);
  std::string line;
  EXPECT_THROW(input.ReadLine(line), TkstIOError);
}

}  // namespace
}  // namespace kst
