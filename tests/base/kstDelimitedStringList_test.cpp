/*
 * Checks the comma-separated list: it splits only at commas outside quotes, undoubles quotes
 * inside quoted items, and writes items back so that parsing the text restores them.
 */
#include "base/kstDelimitedStringList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/kstBase_Exceptions.h"

namespace kst {
namespace {

// A quote opens quoting only as an item's first character; the quotes are removed, "" inside
// becomes one quote, and an unclosed quote runs to the end of the text.
TEST(DelimitedStringList, SplitsStrictlyAtCommas) {
  struct Case {
    const char* Text;
    std::vector<std::string> Want;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {" a , b ", {" a ", " b "}},  // blanks kept
      {"a b,c", {"a b", "c"}},      // blanks do not split
      {",", {"", ""}},
      {"a,", {"a", ""}},
      {",a", {"", "a"}},
      {"a,,b", {"a", "", "b"}},
      {"\"a,b\",c", {"a,b", "c"}},  // quoted item unquoted
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"\"\"", {""}},
      {"\"a\"b,c", {"ab", "c"}},  // text after the closing quote stays in the item
      {"\"open,end", {"open,end"}},
      {" \"a\"", {" \"a\""}},  // a quote after a blank is plain text
      {"permessage-deflate; client_max_window_bits, x-webkit-deflate-frame",
       {"permessage-deflate; client_max_window_bits", " x-webkit-deflate-frame"}},
  };
  for (const auto& c : cases) {
    TkstDelimitedStringList list(c.Text);
    EXPECT_EQ(list.Items(), c.Want) << c.Text;
  }
}

// Round-trips through DelimitedText for items holding commas, quotes, blanks or nothing; plain
// items are written without quotes, as "a, b" shows.
TEST(DelimitedStringList, JoinsBackToTheSameItems) {
  const std::vector<std::vector<std::string>> lists = {
      {}, {""}, {"", ""}, {"a", " b "}, {"x,y", "q\"uote", ""}, {"\"lead"},
  };
  for (const auto& items : lists) {
    TkstDelimitedStringList list;
    for (const auto& item : items) list.Add(item);
    TkstDelimitedStringList back(list.DelimitedText());
    EXPECT_EQ(back.Items(), items) << list.DelimitedText();
  }
  TkstDelimitedStringList plain("a, b");
  EXPECT_EQ(plain.DelimitedText(), "a, b");
}

// After one delete only index 0 remains, so Delete(1) must raise TkstListError.
TEST(DelimitedStringList, DeleteChecksTheIndex) {
  TkstDelimitedStringList list("a,b");
  list.Delete(0);
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_EQ(list[0], "b");
  EXPECT_THROW(list.Delete(1), TkstListError);
}

}  // namespace
}  // namespace kst
