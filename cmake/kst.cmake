# Shared compile settings and the helpers every folder uses.

set(KST_WARNINGS -Wall -Wextra -Wpedantic -Wshadow)
if(KST_WERROR)
  list(APPEND KST_WARNINGS -Werror)
endif()
# GCC 12 reports std::string assignments as overlapping copies at -O2 and
# above (a known false positive of -Wrestrict); the check is left to clang.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KST_WARNINGS -Wno-restrict)
endif()

if(KST_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(KST_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KST_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KST_SANITIZE must be '', 'address' or 'thread'")
endif()

# Fuzz builds instrument every library for coverage, not only the targets.
if(KST_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Headers CMake writes (the version header) live here, beside src/ in the
# include path.
set(KST_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)

# kst_add_library(<folder> [DEPS libs...])
# One library per source folder, made of every .cpp in it. A folder with no
# sources yet becomes an interface library so dependants still link.
function(kst_add_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  set(target kst_${folder})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
                                                $<BUILD_INTERFACE:${KST_GENERATED_DIR}>)
    target_compile_options(${target} PRIVATE ${KST_WARNINGS})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
                                                   $<BUILD_INTERFACE:${KST_GENERATED_DIR}>)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()
