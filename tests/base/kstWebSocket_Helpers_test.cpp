#include "base/kstWebSocket_Helpers.h"

#include <gtest/gtest.h>

#include <string>

namespace kst {
namespace {

enum TWant { kNo, kYes };

TEST(TextMatching, PrefixAndContains) {
  struct Case {
    const char* Text;
    const char* Part;
    TWant Prefix;
    TWant Contains;
  } cases[] = {
      {"GET /chat HTTP/1.1", "get ", kYes, kYes},
      {"Upgrade: WebSocket", "upgrade:", kYes, kYes},
      {"keep-alive, Upgrade", "upgrade", kNo, kYes},
      {"abc", "abcd", kNo, kNo},
      {"abc", "", kYes, kYes},
      {"", "", kYes, kYes},
      {"", "a", kNo, kNo},
      {"ABC", "b", kNo, kYes},
      {"a\xC3\xA4", "A\xC3\x84", kNo, kNo},  // non-ASCII bytes are not folded
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextStartsWith(c.Text, c.Part), c.Prefix == kYes) << c.Text << " / " << c.Part;
    EXPECT_EQ(TextContains(c.Text, c.Part), c.Contains == kYes) << c.Text << " / " << c.Part;
  }
  EXPECT_EQ(TextFind("xxAbxab", "AB"), 2u);
  EXPECT_EQ(TextFind("xxAbxab", "AB", 3), 5u);
  EXPECT_EQ(TextFind("xxAbxab", "AB", 6), std::string::npos);
  EXPECT_EQ(TextFind("ab", "b", 99), std::string::npos);
}

TEST(TextMatching, Mask) {
  struct Case {
    const char* Text;
    const char* Mask;
    TWant Want;
  } cases[] = {
      {"", "", kYes},
      {"", "*", kYes},
      {"", "?", kNo},
      {"a", "", kNo},
      {"/kst/auth/url/user/pw", "/KST/AUTH/URL/*", kYes},
      {"index.html", "*.HTM?", kYes},
      {"index.htm", "*.htm?", kNo},
      {"abc", "a*c", kYes},
      {"ac", "a*c", kYes},
      {"abcbc", "a*bc", kYes},
      {"abcbd", "a*bc", kNo},
      {"abc", "a?c", kYes},
      {"abbc", "a?c", kNo},
      {"mississippi", "m*iss*ppi", kYes},
      {"mississippi", "m*iss*ppx", kNo},
      {"abc", "***", kYes},
      {"a*c", "a*c", kYes},
      {"x", "**?**", kYes},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TextMatchesMask(c.Text, c.Mask), c.Want == kYes) << c.Text << " ~ " << c.Mask;
}

TEST(TextMatching, HostileMaskFinishes) {
  // Exponential backtracking would never finish these.
  const std::string text(20000, 'a');
  std::string mask;
  for (int i = 0; i < 200; ++i) mask += "*a";
  EXPECT_FALSE(TextMatchesMask(text, mask + "b"));
  EXPECT_TRUE(TextMatchesMask(text, mask + "*"));
  EXPECT_FALSE(TextMatchesMask(text + "b", std::string(500, '?') + "*c"));
}

TEST(TextMatching, CaseHelpers) {
  EXPECT_EQ(UpperCaseAscii("Sec-WebSocket-Key \xC3\xA4"), "SEC-WEBSOCKET-KEY \xC3\xA4");
  EXPECT_EQ(LowerCaseAscii("Sec-WebSocket-Key \xC3\x84"), "sec-websocket-key \xC3\x84");
  EXPECT_TRUE(SameText("Connection", "cONNECTION"));
  EXPECT_FALSE(SameText("Connection", "Connections"));
  EXPECT_FALSE(SameText("[", "{"));  // folding letters only
}

}  // namespace
}  // namespace kst
