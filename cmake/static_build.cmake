# The fully static build (NETCHECK_STATIC): libcurl built by scripts/release
# under NETCHECK_CURL_PREFIX with only HTTP and HTTPS, Debian's static
# OpenSSL, nghttp2 and zlib. Every executable is linked with -static; the
# release builds only `netcheck` this way.

set(NETCHECK_CURL_PREFIX "" CACHE PATH "Prefix of the static libcurl that scripts/release builds")
if(NOT EXISTS "${NETCHECK_CURL_PREFIX}/lib/libcurl.a")
  message(FATAL_ERROR "NETCHECK_STATIC needs NETCHECK_CURL_PREFIX naming a static libcurl build "
                      "(scripts/release makes one under build/deps/)")
endif()

find_package(Threads REQUIRED)
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
find_library(NETCHECK_NGHTTP2_STATIC NAMES libnghttp2.a REQUIRED)
find_library(NETCHECK_ZLIB_STATIC NAMES libz.a REQUIRED)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${NETCHECK_CURL_PREFIX}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${NETCHECK_CURL_PREFIX}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES
    "${NETCHECK_NGHTTP2_STATIC};OpenSSL::SSL;OpenSSL::Crypto;${NETCHECK_ZLIB_STATIC};Threads::Threads")

add_link_options(-static)
