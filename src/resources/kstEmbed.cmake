# Writes a C++ source holding files as named byte arrays (the embedded
# resources). Run as: cmake -DOUTPUT=file.cpp -DRESOURCES="NAME=path|..." -P kstEmbed.cmake
if(NOT OUTPUT OR NOT RESOURCES)
  message(FATAL_ERROR "kstEmbed.cmake needs OUTPUT and RESOURCES")
endif()

set(body "// Generated at build time from src/resources; do not edit.\n")
string(APPEND body "#include \"resources/kstResources.h\"\n\nnamespace kst {\nnamespace {\n")
set(table "")
set(index 0)
string(REPLACE "|" ";" RESOURCES "${RESOURCES}")
foreach(entry IN LISTS RESOURCES)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} name)
  math(EXPR start "${eq} + 1")
  string(SUBSTRING "${entry}" ${start} -1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Line breaks keep the generated lines short.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
  # One more byte (NUL) so an empty file still gives a valid array.
  string(APPEND body "const unsigned char kData${index}[] = {\n${bytes}0x00};\n")
  string(APPEND table "    {\"${name}\", kData${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst TkstResourceEntry* ResourceTable(size_t& Count) {\n")
string(APPEND body "  static const TkstResourceEntry kTable[] = {\n${table}  };\n")
string(APPEND body "  Count = sizeof kTable / sizeof kTable[0];\n  return kTable;\n}\n\n}  // namespace kst\n")

# Rewritten only when it changed, so an unchanged resource rebuilds nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL body)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${body}")
