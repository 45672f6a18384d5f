/*
 * Checks the in-memory stream: reads and writes at the current position, seeking from the three
 * origins, zero-filled gaps, resizing, and copy, assign and move.
 */
#include "base/kstMemoryStream.h"

#include <gtest/gtest.h>

#include "base/kstBase_Exceptions.h"

namespace kst {
namespace {

TEST(MemoryStream, WriteReadSeek) {
  TkstMemoryStream s;
  EXPECT_EQ(s.Write("hello"), 5u);
  EXPECT_EQ(s.Position(), 5u);
  EXPECT_EQ(s.Size(), 5u);
  char buf[8] = {};
  EXPECT_EQ(s.Read(buf, sizeof buf), 0u);  // at the end
  EXPECT_EQ(s.Seek(1, soBeginning), 1u);
  EXPECT_EQ(s.Read(buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "ell");
  // soEnd counts back from size 5 to position 3, so the write below overwrites "lo" and then grows
  // the stream to 10 bytes.
  EXPECT_EQ(s.Seek(-2, soEnd), 3u);
  s.Write("LOWORLD");  // overwrites, then grows
  EXPECT_EQ(s.AsString(), "helLOWORLD");
  EXPECT_EQ(s.Seek(-1, soCurrent), 9u);
  // A seek before the start raises TkstIOError and leaves the position at 9.
  EXPECT_THROW(s.Seek(-1, soBeginning), TkstIOError);
  EXPECT_EQ(s.Position(), 9u);
}

TEST(MemoryStream, GapsAreZeroFilledAndSizeKeepsPositionInside) {
  TkstMemoryStream s;
  s.Seek(3, soBeginning);
  char buf[4];
  // Reading past the end returns 0 and does not grow the stream, while the write fills bytes 0 to
  // 2 with zeros.
  EXPECT_EQ(s.Read(buf, 4), 0u);
  s.Write("x");
  EXPECT_EQ(s.Bytes(), (TkstBytes{0, 0, 0, 'x'}));
  // Shrinking below the position pulls the position back to the new size.
  s.SetSize(2);
  EXPECT_EQ(s.Position(), 2u);
  s.Clear();
  EXPECT_EQ(s.Size(), 0u);
  EXPECT_EQ(s.Position(), 0u);
}

TEST(MemoryStream, CopiesTakeTheWholeContent) {
  TkstMemoryStream a(TkstBytes{1, 2, 3});
  a.Seek(0, soEnd);
  TkstMemoryStream b;
  b.Write("z");
  b.CopyFrom(a);  // whole content, whatever a's position
  EXPECT_EQ(b.Bytes(), (TkstBytes{'z', 1, 2, 3}));
  // Copying from itself appends its own 4 bytes, giving 8.
  b.CopyFrom(b);  // from itself
  EXPECT_EQ(b.Size(), 8u);
  b.Assign(a);
  EXPECT_EQ(b.Bytes(), a.Bytes());
  EXPECT_EQ(b.Position(), 0u);
  TkstMemoryStream c;
  c.Write("old");
  c.TakeFrom(a);  // moved, not copied: a is left empty
  EXPECT_EQ(c.Bytes(), (TkstBytes{1, 2, 3}));
  EXPECT_EQ(c.Position(), 0u);
  EXPECT_EQ(a.Size(), 0u);
  EXPECT_EQ(a.Position(), 0u);
  // Taking from itself keeps the content instead of emptying it.
  c.TakeFrom(c);
  EXPECT_EQ(c.Size(), 3u);
}

}  // namespace
}  // namespace kst
