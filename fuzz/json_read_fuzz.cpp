// Reads arbitrary text as a JSON document, writes it, and reads the written
// text again: writing must be stable and the escaper's output must always read
// back as one string member.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/kstJSON.h"

namespace {

// Touches every member's value, as the command front-end does when it looks
// parameters up.
void Walk(kst::IkstJSON& Doc) {
  for (int i = 0; i < Doc.Count(); ++i) {
    auto member = Doc.Item(i);
    if (!member) std::abort();
    if (!Doc.Node(member->Name())) std::abort();
    (void)member->Value().AsString();
    if (member->JSONType() == kst::kstJSONObject || member->JSONType() == kst::kstJSONList)
      Walk(*member->JSONObject());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view input(reinterpret_cast<const char*>(Data), Size);

  kst::TkstJSON doc;
  doc.Read(input);
  const std::string text = doc.Text();
  if (text.empty() || (text.front() != '{' && text.front() != '[')) std::abort();

  kst::TkstJSON again;
  again.Read(text);
  if (again.Text() != text) std::abort();
  if (again.Count() != doc.Count()) std::abort();
  Walk(again);

  kst::TkstJSON escaped;
  escaped.SetEscapeStrings(true);
  const std::string raw(input);
  escaped.AddPair(raw, raw);
  kst::TkstJSON back;
  back.Read(escaped.Text());
  if (back.Count() != 1) std::abort();
  if (back.Item(0)->Name() != kst::JSONEscape(raw)) std::abort();
  if (back.Item(0)->Value().AsString() != kst::JSONEscape(raw)) std::abort();
  return 0;
}
