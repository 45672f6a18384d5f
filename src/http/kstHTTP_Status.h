#pragma once
// Reason phrases for HTTP status codes, as written in status lines and in the
// default page.

namespace kst {

inline constexpr char kHTTPUnknownResponseCode[] = "Unknown Response Code";

// The reason phrase for Code; "Unknown Response Code" for codes not in the table.
const char* HTTPStatusText(int Code) noexcept;

}  // namespace kst
