#pragma once
// A comma-separated list split strictly: only commas separate items, blanks
// stay part of them. An item that starts with a double quote is unquoted (a
// doubled quote inside stands for one quote). Used for header and option
// values such as extension offers and channel names.

#include <string>
#include <vector>

namespace kst {

class TkstDelimitedStringList {
 public:
  static constexpr char kDelimiter = ',';
  static constexpr char kQuoteChar = '"';

  TkstDelimitedStringList() = default;
  explicit TkstDelimitedStringList(const std::string& Text) { SetDelimitedText(Text); }

  // Replaces the items with those of Text. An empty Text gives no items; N
  // commas give N + 1 items. Anything after a closing quote, up to the next
  // comma, is kept as part of the item. An unclosed quote runs to the end.
  void SetDelimitedText(const std::string& Text);
  // The items joined with commas; an item holding a comma or a quote is
  // quoted, so that SetDelimitedText gives the same items back.
  std::string DelimitedText() const;

  const std::vector<std::string>& Items() const { return FItems; }
  size_t Count() const { return FItems.size(); }
  const std::string& operator[](size_t Index) const { return FItems.at(Index); }
  void Add(std::string Item) { FItems.push_back(std::move(Item)); }
  void Delete(size_t Index);
  void Clear() { FItems.clear(); }

 private:
  std::vector<std::string> FItems;
};

}  // namespace kst
