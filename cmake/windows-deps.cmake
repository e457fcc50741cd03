# Dependencies of the Windows cross-build, prepared by scripts/windows-deps in TAVRIN_WINDOWS_DEPS:
# Boost's headers alone (Boost.JSON compiled from its one source file), OpenSSL, GoogleTest and
# libqrencode for the target, all static.
if(NOT TAVRIN_WINDOWS_DEPS)
  message(FATAL_ERROR "the Windows build needs -DTAVRIN_WINDOWS_DEPS=<folder made by scripts/windows-deps>")
endif()

add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${TAVRIN_WINDOWS_DEPS}/boost-include"
  # Windows 10 is the oldest system the program runs on; Asio picks its socket calls by it.
  INTERFACE_COMPILE_DEFINITIONS "_WIN32_WINNT=0x0A00;WIN32_LEAN_AND_MEAN;NOMINMAX")

# localtime_r and gmtime_r, as on POSIX.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS)

add_library(tavrin_boost_json STATIC ${PROJECT_SOURCE_DIR}/cmake/boost_json.cpp)
target_link_libraries(tavrin_boost_json PUBLIC Boost::headers)
target_compile_options(tavrin_boost_json PRIVATE -w)
add_library(Boost::json ALIAS tavrin_boost_json)

set(OPENSSL_ROOT_DIR "${TAVRIN_WINDOWS_DEPS}/openssl")
set(OPENSSL_USE_STATIC_LIBS TRUE)
# Each is a root of its own: the toolchain file confines every find to the roots, so a folder outside
# them is never searched, even when named in PATHS.
list(APPEND CMAKE_FIND_ROOT_PATH "${TAVRIN_WINDOWS_DEPS}/openssl" "${TAVRIN_WINDOWS_DEPS}/googletest"
     "${TAVRIN_WINDOWS_DEPS}/qrencode")
find_package(OpenSSL 3.0 REQUIRED)
# The static libcrypto needs the system's socket and certificate-store libraries after it.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 advapi32 user32)
