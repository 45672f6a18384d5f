# What `cmake --install` puts under the prefix: the library as one archive
# (every layer below the program), its headers, the programs, a CMake
# package (find_package(kstWebSockets) -> kst::websockets) and a pkg-config
# file.

include(CMakePackageConfigHelpers)

set(KST_LIBRARY_LAYERS ${KST_LAYERS})
list(REMOVE_ITEM KST_LIBRARY_LAYERS program)

set(objects)
foreach(layer ${KST_LIBRARY_LAYERS})
  get_target_property(type kst_${layer} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    list(APPEND objects $<TARGET_OBJECTS:kst_${layer}>)
  endif()
  file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${layer}/*.h)
  if(headers)
    install(FILES ${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kstWebSockets/${layer})
  endif()
endforeach()
install(FILES ${KST_GENERATED_DIR}/base/kstVersion.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kstWebSockets/base)

add_library(kstWebSockets STATIC ${objects})
set_target_properties(kstWebSockets PROPERTIES EXPORT_NAME websockets LINKER_LANGUAGE CXX)
target_include_directories(kstWebSockets
  INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/kstWebSockets>)
target_compile_features(kstWebSockets INTERFACE cxx_std_20)
target_link_libraries(kstWebSockets INTERFACE ZLIB::ZLIB OpenSSL::SSL OpenSSL::Crypto
                                              CURL::libcurl Threads::Threads)

install(TARGETS kstWebSockets EXPORT kstWebSocketsTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS kstWebSocketServer kstEchoServer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(KST_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kstWebSockets)
install(EXPORT kstWebSocketsTargets NAMESPACE kst:: DESTINATION ${KST_CMAKE_DIR})
configure_package_config_file(cmake/kstWebSocketsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kstWebSocketsConfig.cmake INSTALL_DESTINATION ${KST_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kstWebSocketsConfigVersion.cmake
  VERSION ${KST_LIBRARY_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kstWebSocketsConfig.cmake
              ${PROJECT_BINARY_DIR}/kstWebSocketsConfigVersion.cmake
        DESTINATION ${KST_CMAKE_DIR})

# The .pc file finds its prefix from where it lies, so --prefix at install
# time is honoured.
file(RELATIVE_PATH KST_PC_PREFIX_FROM_PCFILEDIR /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(cmake/kstWebSockets.pc.in ${PROJECT_BINARY_DIR}/kstWebSockets.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kstWebSockets.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
