# What the Debian packages carry besides the libraries and programs (debian/ splits them into
# the module package and the kit): webapi-host's systemd units and manual page, and the demo
# tunnel service's script as an example.
set(VEXA_PACKAGE_KIT webapi-ipv6tunnel-kit)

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
