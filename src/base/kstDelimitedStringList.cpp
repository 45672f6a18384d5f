/*
 * Converts a list of strings to and from comma-delimited text, using double-quote quoting in which
 * a doubled quote inside a quoted item stands for one quote. DelimitedText quotes only the items
 * that need it, so SetDelimitedText reads its output back into the same items. Delete removes one
 * item by index and raises TkstListError when the index is out of range.
 */
#include "base/kstDelimitedStringList.h"

#include <cstdio>

#include "base/kstBase_Exceptions.h"
#include "base/kstWebSocket_Classes_SyncObjs.h"

namespace kst {

void TkstDelimitedStringList::SetDelimitedText(const std::string& Text) {
  FItems.clear();
  // An empty text yields no items, whereas a lone comma yields two empty ones.
  if (Text.empty()) return;
  size_t i = 0;
  const size_t n = Text.size();
  for (;;) {
    std::string item;
    // Text after the closing quote, up to the next delimiter, is appended unquoted. For example,
    // "b"c,d gives the items bc and d.
    if (i < n && Text[i] == kQuoteChar) {
      ++i;
      while (i < n) {
        if (Text[i] == kQuoteChar) {
          if (i + 1 < n && Text[i + 1] == kQuoteChar) {
            item += kQuoteChar;
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += Text[i++];
      }
    }
    while (i < n && Text[i] != kDelimiter) item += Text[i++];
    FItems.push_back(std::move(item));
    if (i >= n) return;
    ++i;  // the delimiter; a trailing one still yields an empty last item
  }
}

std::string TkstDelimitedStringList::DelimitedText() const {
  std::string text;
  for (size_t k = 0; k < FItems.size(); ++k) {
    if (k > 0) text += kDelimiter;
    const std::string& item = FItems[k];
    // A lone empty item is quoted, or it would read back as no item at all.
    const bool lone_empty = item.empty() && FItems.size() == 1;
    // Only commas and quotes force quoting; an item with neither is written as it is.
    if (!lone_empty && item.find_first_of(",\"") == std::string::npos) {
      text += item;
      continue;
    }
    text += kQuoteChar;
    for (char c : item) {
      if (c == kQuoteChar) text += kQuoteChar;
      text += c;
    }
    text += kQuoteChar;
  }
  return text;
}

void TkstDelimitedStringList::Delete(size_t Index) {
  if (Index >= FItems.size()) {
    char text[64];
    std::snprintf(text, sizeof text, kListIndexError, static_cast<int>(Index));
    throw TkstListError(text);
  }
  FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(Index));
}

}  // namespace kst
