# What module authors build against: a CMake package (VexaWebApiConfig.cmake, its version file,
# the exported targets and vexa_add_webapi_module) and a pkg-config file for each library.
include(CMakePackageConfigHelpers)
set(VEXA_KIT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VexaWebApi)
set(VEXA_KIT_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(kit_build ${CMAKE_BINARY_DIR}/kit)

install(EXPORT VexaWebApiTargets NAMESPACE Vexa:: DESTINATION ${VEXA_KIT_CMAKE_DIR}
  COMPONENT kit)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VexaWebApiConfig.cmake.in
  ${kit_build}/VexaWebApiConfig.cmake INSTALL_DESTINATION ${VEXA_KIT_CMAKE_DIR})
# Until 1.0, a minor version may break modules: 0.1 is satisfied by 0.1.x only.
write_basic_package_version_file(${kit_build}/VexaWebApiConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${kit_build}/VexaWebApiConfig.cmake ${kit_build}/VexaWebApiConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/VexaWebApiModule.cmake
  DESTINATION ${VEXA_KIT_CMAKE_DIR} COMPONENT kit)

# The pkg-config files name the prefix relative to their own folder, so that an unpacked or
# staged tree works where it lies.
file(RELATIVE_PATH pc_prefix_from_pcdir /${VEXA_KIT_PKGCONFIG_DIR} /)
string(REGEX REPLACE "/$" "" pc_prefix_from_pcdir "${pc_prefix_from_pcdir}")
set(pc_description_webapi "Web API framework: the request, the response and a module's API table")
set(pc_description_platform
  "Stand-in appliance platform: tunnel store, services, key files and network daemon client")
foreach(library IN ITEMS webapi platform)
  set(pc_name vexa-${library})
  set(pc_description ${pc_description_${library}})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/vexa-library.pc.in ${kit_build}/${pc_name}.pc @ONLY)
  install(FILES ${kit_build}/${pc_name}.pc DESTINATION ${VEXA_KIT_PKGCONFIG_DIR} COMPONENT kit)
endforeach()
