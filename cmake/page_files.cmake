# The settings page as the host serves it: every file of host/www copied into the build's www/,
# with a gzip copy beside each text file (NAME.gz), made with Debian's gzip. The build's host
# serves that folder, and the kit installs it, so that both send the text compressed. Files that
# left host/www leave the build's copy at the next configure; a file added to host/www is taken
# at the next build (the list is globbed with CONFIGURE_DEPENDS).
find_program(VEXA_GZIP gzip REQUIRED)
set(vexa_page_source ${CMAKE_CURRENT_LIST_DIR}/../host/www)
set(VEXA_PAGE_DIR ${CMAKE_BINARY_DIR}/host/www)
set(vexa_page_text_suffixes .html .js .css .json .svg .txt)

file(GLOB_RECURSE vexa_page_names CONFIGURE_DEPENDS RELATIVE ${vexa_page_source}
  ${vexa_page_source}/*)
set(vexa_page_outputs)
foreach(name IN LISTS vexa_page_names)
  set(source ${vexa_page_source}/${name})
  set(copy ${VEXA_PAGE_DIR}/${name})
  get_filename_component(suffix ${name} LAST_EXT)
  get_filename_component(folder ${name} DIRECTORY)
  set(outputs ${copy})
  set(commands COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy})
  if(suffix IN_LIST vexa_page_text_suffixes)
    list(APPEND outputs ${copy}.gz)
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -DGZIP=${VEXA_GZIP} -DIN=${copy} -DOUT=${copy}.gz
      -P ${CMAKE_CURRENT_LIST_DIR}/gzip_file.cmake)
  endif()
  add_custom_command(OUTPUT ${outputs} ${commands}
    DEPENDS ${source} ${CMAKE_CURRENT_LIST_DIR}/gzip_file.cmake
    COMMENT "Page file ${name}" VERBATIM)
  list(APPEND vexa_page_outputs ${outputs})
  install(FILES ${outputs} DESTINATION ${VEXA_WEBAPI_WWW_DIR}/${folder} COMPONENT kit)
endforeach()
add_custom_target(webapi_host_page ALL DEPENDS ${vexa_page_outputs})

# What an earlier build copied of files that are gone from host/www.
file(GLOB_RECURSE vexa_page_staged LIST_DIRECTORIES false ${VEXA_PAGE_DIR}/*)
foreach(staged IN LISTS vexa_page_staged)
  if(NOT staged IN_LIST vexa_page_outputs)
    file(REMOVE ${staged})
  endif()
endforeach()
