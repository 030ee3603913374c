# The version comes from project(); the revision from git at configure time,
# "unknown" outside a checkout. Re-run configure to refresh the revision.
set(KORVANE_VERSION "${PROJECT_VERSION}")
set(KORVANE_REVISION "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE _rev OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND NOT _rev STREQUAL "")
    set(KORVANE_REVISION "${_rev}")
  endif()
endif()
