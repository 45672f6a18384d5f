/*
 * Checks the string, tick, hex and path helpers against tables of inputs and expected results,
 * including empty patterns, odd hex lengths and reversed tick values. Invalid hex digits must
 * raise TkstConvertError instead of yielding a partial result.
 */
#include "base/kstBase_Helpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "base/kstBase_Exceptions.h"

namespace kst {
namespace {

// Ten thousand draws must all differ, and index 12 must always be '4'.
TEST(Guid, IsThirtyTwoUpperCaseHexDigitsAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    const std::string guid = NewGuid();
    ASSERT_EQ(guid.size(), 32u) << guid;
    ASSERT_EQ(guid.find_first_not_of("0123456789ABCDEF"), std::string::npos) << guid;
    EXPECT_EQ(guid[12], '4') << "version nibble: " << guid;
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 10000u);
}

// Each match resumes after the inserted text, so "aaa" with "aa" to "b" gives "ba", and copies of
// the pattern inside inserted text are not replaced again.
TEST(ReplaceAll, Table) {
  struct Case {
    const char* Text;
    const char* From;
    const char* To;
    const char* Want;
  } cases[] = {
      {"a-b-c", "-", "+", "a+b+c"},
      {"{ABC}-{D}", "{", "", "ABC}-D}"},
      {"aaa", "aa", "b", "ba"},            // left to right, no overlap
      {"aXa", "x", "y", "aXa"},            // case-sensitive
      {"abc", "", "z", "abc"},             // empty pattern: unchanged
      {"abab", "ab", "abab", "abababab"},  // no rescanning of inserted text
      {"", "a", "b", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceAll(c.Text, c.From, c.To), c.Want) << c.Text;
}

TEST(Ticks, AdvanceAndElapsedNeverWraps) {
  const uint64_t a = Ticks();
  const uint64_t b = Ticks();
  EXPECT_GE(b, a);
  // ElapsedTicks returns zero when the end is before the start instead of wrapping around the
  // unsigned range.
  EXPECT_EQ(ElapsedTicks(100, 350), 250u);
  EXPECT_EQ(ElapsedTicks(350, 100), 0u);
  EXPECT_EQ(ElapsedTicks(5, 5), 0u);
}

// Digits are read in pairs from the left, and a trailing odd digit is dropped, so "0A1" gives one
// byte, 0x0A; both letter cases are accepted.
TEST(HexToBytes, Table) {
  struct Case {
    const char* Text;
    std::vector<uint8_t> Want;
  } cases[] = {
      {"", {}},
      {"0A1", {0x0A}},  // odd count rounds down
      {"00ff7F", {0x00, 0xFF, 0x7F}},
      {"DeadBeef", {0xDE, 0xAD, 0xBE, 0xEF}},
      {"1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(HexToBytes(c.Text), c.Want) << c.Text;
  EXPECT_EQ(HexToString("414243"), "ABC");
  EXPECT_EQ(HexToString("00"), std::string(1, '\0'));
}

TEST(HexToBytes, InvalidDigitsRaiseInsteadOfReturningHalfAResult) {
  for (const char* text : {"0G", "zz", "12 4", "-1", "0x10"}) {
    EXPECT_THROW(HexToBytes(text), TkstConvertError) << text;
    EXPECT_THROW(HexToString(text), TkstConvertError) << text;
  }
  // The ignored odd last character is not checked.
  EXPECT_EQ(HexToBytes("10Z"), std::vector<uint8_t>{0x10});
}

// Compared with the /proc/self/exe link: the result must be an absolute directory ending in '/'
// that prefixes the executable path, with no further '/' after it.
TEST(ApplicationPath, IsTheDirectoryOfThisProgram) {
  const std::string dir = ApplicationPath();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  EXPECT_EQ(dir.front(), '/');
  char exe[4096];
  // readlink does not add a terminator, hence the size minus one and the explicit terminator
  // below.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  const std::string path(exe);
  EXPECT_EQ(path.substr(0, dir.size()), dir);
  EXPECT_EQ(path.find('/', dir.size()), std::string::npos);
}

}  // namespace
}  // namespace kst
