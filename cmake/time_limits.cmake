# The time limits that webapi-host, the stand-in platform and the settings page share, read from
# the page's host/www/time-limits.json: how long a call may wait for its module, and how long a
# service script may run. The page derives from the same file how long it waits for an answer,
# so that it never gives up on a "set" that the host still works on.
set(vexa_time_limits_file ${CMAKE_CURRENT_LIST_DIR}/../host/www/time-limits.json)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${vexa_time_limits_file})
file(READ ${vexa_time_limits_file} vexa_time_limits)
string(JSON VEXA_QUEUE_WAIT_SECONDS GET "${vexa_time_limits}" queue_wait_seconds)
string(JSON VEXA_SCRIPT_SECONDS GET "${vexa_time_limits}" script_seconds)
