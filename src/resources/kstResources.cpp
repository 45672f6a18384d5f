/*
 * Finds an embedded resource by exact name with a linear scan of the generated table, giving a
 * view of its bytes without copying them.
 */
#include "resources/kstResources.h"

namespace kst {

bool FindResource(std::string_view Name, std::string_view& Data) {
  size_t count = 0;
  const TkstResourceEntry* table = ResourceTable(count);
  for (size_t i = 0; i < count; ++i) {
    if (Name != table[i].Name) continue;
    Data = std::string_view(reinterpret_cast<const char*>(table[i].Data), table[i].Size);
    return true;
  }
  return false;
}

}  // namespace kst
