# The Windows build's libraries: static builds from the cache that scripts/windows-deps.sh
# fills (the toolchain file points the searches and pkg-config there), Boost's header-only
# parts from the host's headers linked into that cache, and Boost.JSON and Boost.URL compiled
# here from their single-source forms. Everything, the compiler's own runtime included, is
# linked statically so that each program is one file needing only system DLLs.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
add_link_options(-static)

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
# Opus is built hardened (checked memory copies, stack protector), whose run-time checks MinGW
# keeps in GCC's libssp.
target_link_libraries(PkgConfig::OPUS INTERFACE ssp)

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${REZ_WINDOWS_DEPS}/include)
# Asio's sockets, and the random source of Boost.UUID.
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock bcrypt)

file(WRITE ${CMAKE_BINARY_DIR}/generated/boost_json_source.cpp "#include <boost/json/src.hpp>\n")
file(WRITE ${CMAKE_BINARY_DIR}/generated/boost_url_source.cpp "#include <boost/url/src.hpp>\n")
add_library(rez_boost_json STATIC ${CMAKE_BINARY_DIR}/generated/boost_json_source.cpp)
add_library(rez_boost_url STATIC ${CMAKE_BINARY_DIR}/generated/boost_url_source.cpp)
foreach(target IN ITEMS rez_boost_json rez_boost_url)
  target_link_libraries(${target} PUBLIC Boost::headers)
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
endforeach()
add_library(Boost::json ALIAS rez_boost_json)
add_library(Boost::url ALIAS rez_boost_url)

