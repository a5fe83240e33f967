# Installation and the Debian packages (cpack), one per component:
# - agent, netcheck: /usr/bin/netcheck, its manual page, copyright and
#   changelog. Depends comes from dpkg-shlibdeps, with the libcurl that has
#   the options the HTTPS client sets (deb_depends.cmake.in).
# - server, netcheck-server: the collector and the probe-DNS generator with
#   their systemd units, settings and manual pages, the nginx site and the
#   maintainer scripts of release/server/, and its Prometheus alerting
#   rules and Grafana dashboard under /usr/share/netcheck-server. Depends
#   comes from dpkg-shlibdeps, with Knot, its geoip module and the carrier
#   database.
#   netcheck-probe-dns.service pulls in netcheck-collector-relabel.service,
#   which, when Knot's files changed, reloads the running collector (or
#   relabels a stopped one's records); both read /etc/netcheck/override.
#   netcheck-collector-backup.timer
#   copies the SQLite store daily once the deployer enables it.

include(GNUInstallDirs)

set(NETCHECK_MAINTAINER "netcheck developers <netcheck@example.org>"
    CACHE STRING "Maintainer field of the Debian packages")

set(server ${PROJECT_SOURCE_DIR}/release/server)
set(docs ${CMAKE_BINARY_DIR}/package-docs)

# Each manual page and changelog gzipped as Debian wants them.
set(doc_sources ${PROJECT_SOURCE_DIR}/release/netcheck.1 ${PROJECT_SOURCE_DIR}/release/changelog
                ${server}/netcheck-collector.8 ${server}/netcheck-probe-dns.8 ${server}/changelog)
set(doc_outputs ${docs}/netcheck.1.gz ${docs}/changelog.gz ${docs}/netcheck-collector.8.gz
                ${docs}/netcheck-probe-dns.8.gz ${docs}/server/changelog.gz)
set(doc_commands)
foreach(source output IN ZIP_LISTS doc_sources doc_outputs)
  get_filename_component(dir ${output} DIRECTORY)
  list(APPEND doc_commands COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
       COMMAND gzip -9nc ${source} > ${output})
endforeach()
add_custom_command(OUTPUT ${doc_outputs} ${doc_commands} DEPENDS ${doc_sources} VERBATIM)
add_custom_target(package_docs ALL DEPENDS ${doc_outputs})

install(TARGETS netcheck RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT agent)
install(FILES ${docs}/netcheck.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT agent)
install(FILES ${docs}/changelog.gz ${PROJECT_SOURCE_DIR}/release/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/netcheck COMPONENT agent)

# The server side, where the build has it (not in the static build).
set(server_programs)
if(TARGET netcheck-collector AND TARGET netcheck-probe-dns)
  set(server_programs netcheck-collector netcheck-probe-dns)
  install(TARGETS ${server_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
  install(FILES ${docs}/netcheck-collector.8.gz ${docs}/netcheck-probe-dns.8.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT server)
  install(FILES ${docs}/server/changelog.gz ${server}/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/netcheck-server COMPONENT server)
  # Debian 12 keeps the units of its packages under /lib.
  # The backup's timer is enabled by the deployer, not by postinst.
  install(FILES ${server}/netcheck-collector.service ${server}/netcheck-collector-relabel.service
                ${server}/netcheck-collector-backup.service ${server}/netcheck-collector-backup.timer
                ${server}/netcheck-probe-dns.service ${server}/netcheck-probe-dns.path
          DESTINATION /lib/systemd/system COMPONENT server)
  install(FILES ${server}/probe-dns.conf ${server}/override ${server}/advice DESTINATION /etc/netcheck
          COMPONENT server)
  install(FILES ${server}/netcheck-collector.sysusers DESTINATION lib/sysusers.d
          RENAME netcheck-collector.conf COMPONENT server)
  install(FILES ${server}/netcheck-collector.default DESTINATION /etc/default
          RENAME netcheck-collector COMPONENT server)
  install(FILES ${PROJECT_SOURCE_DIR}/collector/nginx-netcheck-collector.conf
          DESTINATION /etc/nginx/sites-available RENAME netcheck-collector COMPONENT server)
  # For the deployer's Prometheus (rule_files:) and Grafana (import).
  install(FILES ${server}/netcheck-alerts.yml ${server}/netcheck-dashboard.json
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/netcheck-server COMPONENT server)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL agent)
if(server_programs)
  list(APPEND CPACK_COMPONENTS_ALL server)
endif()
set(CPACK_PACKAGE_NAME netcheck)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "${NETCHECK_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_AGENT_PACKAGE_NAME netcheck)
set(CPACK_DEBIAN_AGENT_PACKAGE_SECTION net)
set(CPACK_DEBIAN_AGENT_DESCRIPTION "school network connectivity and DNS self-check
netcheck is run once by a person at a school. It asks for the school's name,
surveys the network interfaces, the configured nameservers, the outbound and
public addresses and the routing table, resolves a multi-line probe domain
to tell which carrier line the school's DNS sits on, prints a report and
sends the findings to the deployment's collection server over HTTPS.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME netcheck-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "nginx, location")
set(CPACK_DEBIAN_SERVER_DESCRIPTION "collection server of netcheck school network reports
The server side of netcheck: netcheck-collector receives the records that
netcheck runs at schools send, stores them in SQLite or PostgreSQL and
shows them to the deployer, as a hardened systemd service behind nginx;
netcheck-probe-dns keeps Knot DNS answering the probe domain by carrier
line from the IP location database, regenerated when it is updated.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${server}/conffiles ${server}/postinst ${server}/prerm ${server}/postrm)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(NETCHECK_MIN_LIBCURL 7.85.0)
# systemd-sysusers makes the collector's user in postinst.
set(NETCHECK_SERVER_DEPENDS "knot, knot-module-geoip, libloc-database, systemd | systemd-sysusers")
set(server_files)
foreach(program IN LISTS server_programs)
  list(APPEND server_files "-e$<TARGET_FILE:${program}>")
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/deb_depends.cmake.in ${CMAKE_BINARY_DIR}/deb_depends.cmake.genex @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/deb_depends.cmake INPUT ${CMAKE_BINARY_DIR}/deb_depends.cmake.genex)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/deb_depends.cmake)
include(CPack)
