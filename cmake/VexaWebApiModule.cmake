# vexa_add_webapi_module(NAME <name> SOURCES <file>...
#                        [ENTRY_FUNCTIONS <function>...] [TARGET <target>] [COMPONENT <component>])
#
# Makes a web API module as a host loads it: a MODULE library libwebapi-<name>.so (target
# webapi-<name> unless TARGET names another) linked to Vexa::webapi, with hidden visibility, a
# version script that exports GetAPITable, gTable and the ENTRY_FUNCTIONS (free functions taking
# VEXA::APIRequest* and VEXA::APIResponse*, written with their namespace if they have one) and
# nothing else, every symbol resolved at link time, relro, and an install rule into the web API
# module folder VEXA_WEBAPI_MODULE_DIR under the install prefix. Declare what the module exports
# with VEXA_WEBAPI_EXPORT (vexa/webapi.h), since hidden symbols can't be exported.
include_guard(GLOBAL)

function(vexa_add_webapi_module)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;TARGET;COMPONENT" "SOURCES;ENTRY_FUNCTIONS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vexa_add_webapi_module: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_NAME)
    message(FATAL_ERROR "vexa_add_webapi_module: NAME is required")
  endif()
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "vexa_add_webapi_module(NAME ${arg_NAME}): SOURCES is required")
  endif()
  if(NOT VEXA_WEBAPI_MODULE_DIR)
    message(FATAL_ERROR "vexa_add_webapi_module(NAME ${arg_NAME}): VEXA_WEBAPI_MODULE_DIR is not "
      "set; find_package(VexaWebApi) sets it")
  endif()
  set(target webapi-${arg_NAME})
  if(arg_TARGET)
    set(target ${arg_TARGET})
  endif()

  set(entries "")
  foreach(function IN LISTS arg_ENTRY_FUNCTIONS)
    string(APPEND entries "      \"${function}(VEXA::APIRequest*, VEXA::APIResponse*)\";\n")
  endforeach()
  if(entries)
    set(entries "    extern \"C++\" {\n${entries}    };\n")
  endif()
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(CONFIGURE OUTPUT ${map} CONTENT
    "{\n  global:\n    GetAPITable;\n    gTable;\n${entries}  local: *;\n};\n" @ONLY)

  add_library(${target} MODULE ${arg_SOURCES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME webapi-${arg_NAME}
    PREFIX lib
    SUFFIX .so
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${map})
  target_link_libraries(${target} PRIVATE Vexa::webapi)
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${map} -Wl,-z,defs -Wl,-z,relro -Wl,-z,now)

  set(component "")
  if(arg_COMPONENT)
    set(component COMPONENT ${arg_COMPONENT})
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION ${VEXA_WEBAPI_MODULE_DIR} ${component})
endfunction()
