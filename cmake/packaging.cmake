# Debian packages with CPack: the module alone, as an appliance image takes it, and the kit
# (stand-in platform, its headers, the CMake package and pkg-config files for module authors,
# webapi-host and the settings page).
set(VEXA_PACKAGE_MODULE webapi-ipv6tunnel)
set(VEXA_PACKAGE_KIT webapi-ipv6tunnel-kit)
set(VEXA_MAINTAINER "IPv6 tunnel module developers <ipv6tunnel-dev@example.org>")

# Each package carries its copyright and a compressed changelog in its own doc folder.
foreach(component IN ITEMS module kit)
  if(component STREQUAL module)
    set(package ${VEXA_PACKAGE_MODULE})
  else()
    set(package ${VEXA_PACKAGE_KIT})
  endif()
  set(PACKAGE ${package})
  set(VERSION ${PROJECT_VERSION})
  set(MAINTAINER ${VEXA_MAINTAINER})
  set(changelog ${CMAKE_BINARY_DIR}/packaging/${package}/changelog)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${changelog} @ONLY)
  add_custom_command(OUTPUT ${changelog}.gz
    COMMAND gzip -9nf -k ${changelog}
    DEPENDS ${changelog}
    VERBATIM)
  add_custom_target(changelog_${component} ALL DEPENDS ${changelog}.gz)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${changelog}.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

# The demo tunnel service's script, as an example for an appliance root's etc/vexa/services/; it
# runs the installed helper.
install(FILES ${VEXA_DEMO_TUNNEL_SCRIPT}
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VEXA_PACKAGE_KIT}/examples COMPONENT kit)
if(VEXA_BUILD_HOST)
  # webapi-host's systemd units (enabled by no one but the admin) and its manual page.
  set(VEXA_HOST_BINARY ${CMAKE_INSTALL_FULL_BINDIR}/webapi-host)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/systemd/webapi-host.service.in
    ${CMAKE_BINARY_DIR}/packaging/systemd/webapi-host.service @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/systemd/webapi-host.service
    ${PROJECT_SOURCE_DIR}/packaging/systemd/webapi-host.socket
    DESTINATION lib/systemd/system COMPONENT kit)
  set(manual ${CMAKE_BINARY_DIR}/packaging/man/webapi-host.8)
  configure_file(${PROJECT_SOURCE_DIR}/docs/webapi-host.8.in ${manual} @ONLY)
  add_custom_command(OUTPUT ${manual}.gz
    COMMAND gzip -9nf -k ${manual}
    DEPENDS ${manual}
    VERBATIM)
  add_custom_target(manual_webapi_host ALL DEPENDS ${manual}.gz)
  install(FILES ${manual}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT kit)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexa-ipv6tunnel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VEXA_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VEXA_MAINTAINER})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL module kit)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Each package's summary is the first line of its own description, which CPack would otherwise
# put below the project's summary. CPack indents the lines of the long descriptions by one space
# itself; text that comes indented would end as verbatim lines.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The module links the platform's libraries, which an appliance image brings and the kit holds:
# dpkg-shlibdeps finds them in the build, and no dependency is made on them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/platform)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VEXA_DEB_ARCH})

set(CPACK_DEBIAN_MODULE_PACKAGE_NAME ${VEXA_PACKAGE_MODULE})
set(CPACK_COMPONENT_MODULE_DESCRIPTION "IPv6 tunnel web API module
libwebapi-IPv6Tunnel.so serves the web API VEXA.Core.Network.IPv6Tunnel,
version 1, to the appliance's web API host: its method get reads the
tunnel settings and the live state of the interface tun; its method set
applies new settings and restarts the tunnel service, rolling back when
the service fails to start.")

set(CPACK_DEBIAN_KIT_PACKAGE_NAME ${VEXA_PACKAGE_KIT})
# The platform's libraries: a shlibs file for packages that link them, and the ldconfig trigger.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/kit/shlibs
  "libvexa-platform 0 ${VEXA_PACKAGE_KIT} (>= ${PROJECT_VERSION})\n"
  "libvexa-webapi 0 ${VEXA_PACKAGE_KIT} (>= ${PROJECT_VERSION})\n")
configure_file(${PROJECT_SOURCE_DIR}/packaging/kit.triggers ${CMAKE_BINARY_DIR}/packaging/kit/triggers
  COPYONLY)
# postinst makes the system user of webapi-host.service (with adduser); the ldconfig trigger
# stands for CPack's own postinst, which only ran ldconfig.
configure_file(${PROJECT_SOURCE_DIR}/packaging/kit.postinst ${CMAKE_BINARY_DIR}/packaging/kit/postinst
  COPYONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_KIT_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/kit/shlibs
  ${CMAKE_BINARY_DIR}/packaging/kit/triggers ${CMAKE_BINARY_DIR}/packaging/kit/postinst)
# Beside the module, the kit depends on what its binaries link, as dpkg-shlibdeps finds it (the C
# and C++ runtimes, JsonCpp, OpenSSL (libssl3) for webapi-host's HTTPS and libsystemd0 for its
# notifications; its HTTP code, Boost.Beast and Asio, and CLI11 are header-only), and on
# JsonCpp's headers: its own headers include them, and its CMake package finds JsonCpp.
# adduser: postinst makes the service's user with it.
set(CPACK_DEBIAN_KIT_PACKAGE_DEPENDS
  "${VEXA_PACKAGE_MODULE} (= ${PROJECT_VERSION}), libjsoncpp-dev, adduser")
set(CPACK_COMPONENT_KIT_DESCRIPTION "Kit for web API modules: stand-in platform, host and build files
The appliance platform that web API modules call, as a stand-in that works
on plain Linux with every file under one root folder, and its headers; a
CMake package (find_package(VexaWebApi) and vexa_add_webapi_module) and
pkg-config files for building modules; webapi-host, which serves web API
modules over HTTP on loopback and over HTTPS beyond it; and the IPv6
tunnel settings page.")

include(CPack)
