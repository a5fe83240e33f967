# Installation and the Debian package (cpack): /usr/bin/netcheck, its manual
# page, copyright and changelog. Depends comes from dpkg-shlibdeps, with the
# libcurl that has the options the HTTPS client sets (deb_depends.cmake.in).

include(GNUInstallDirs)

set(NETCHECK_MAINTAINER "netcheck developers <netcheck@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(docs ${CMAKE_BINARY_DIR}/package-docs)
add_custom_command(
  OUTPUT ${docs}/netcheck.1.gz ${docs}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${docs}
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/release/netcheck.1 > ${docs}/netcheck.1.gz
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/release/changelog > ${docs}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/release/netcheck.1 ${PROJECT_SOURCE_DIR}/release/changelog
  VERBATIM)
add_custom_target(package_docs ALL DEPENDS ${docs}/netcheck.1.gz ${docs}/changelog.gz)

install(TARGETS netcheck RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${docs}/netcheck.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${docs}/changelog.gz ${PROJECT_SOURCE_DIR}/release/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/netcheck)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME netcheck)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "${NETCHECK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "school network connectivity and DNS self-check")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "netcheck is run once by a person at a school. It asks for the school's name,
surveys the network interfaces, the configured nameservers, the outbound and
public addresses and the routing table, resolves a multi-line probe domain
to tell which carrier line the school's DNS sits on, prints a report and
sends the findings to the deployment's collection server over HTTPS.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(NETCHECK_MIN_LIBCURL 7.85.0)
configure_file(${PROJECT_SOURCE_DIR}/cmake/deb_depends.cmake.in ${CMAKE_BINARY_DIR}/deb_depends.cmake.genex @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/deb_depends.cmake INPUT ${CMAKE_BINARY_DIR}/deb_depends.cmake.genex)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/deb_depends.cmake)
include(CPack)
