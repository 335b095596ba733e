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
string(JSON vexa_scripts_per_set GET "${vexa_time_limits}" scripts_per_failing_set)
string(JSON vexa_margin_seconds GET "${vexa_time_limits}" margin_seconds)
# How long a call may go unanswered before the host counts its module's process as hung: as
# long as the page waits for a "set" (the wait for its module, its service scripts, a margin).
math(EXPR VEXA_CALL_HANG_SECONDS
  "${VEXA_QUEUE_WAIT_SECONDS} + ${vexa_scripts_per_set} * ${VEXA_SCRIPT_SECONDS} + ${vexa_margin_seconds}")
