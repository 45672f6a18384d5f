#pragma once
// Named byte blobs compiled into the program (see CMakeLists.txt in this
// folder): the browser files the server answers with. Read-only; any thread.

#include <cstddef>
#include <string_view>

namespace kst {

struct TkstResourceEntry {
  const char* Name;
  const unsigned char* Data;
  size_t Size;
};

// The generated table of every embedded resource.
const TkstResourceEntry* ResourceTable(size_t& Count);

// The bytes of the resource Name (exact name); false when there is none.
bool FindResource(std::string_view Name, std::string_view& Data);

}  // namespace kst
