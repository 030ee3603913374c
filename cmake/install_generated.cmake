# Run at install time (see package.cmake): gzipped manual pages and the
# completion scripts where bash-completion, zsh and fish look for them.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

function(korvane_run out)
  execute_process(COMMAND ${ARGN} OUTPUT_FILE "${out}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "installing ${out}: ${ARGN} failed: ${rc}")
  endif()
  file(CHMOD "${out}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  message(STATUS "Installing: ${out}")
endfunction()

file(GLOB pages "${KORVANE_SOURCE}/man/*.[0-9]")
foreach(page IN LISTS pages)
  get_filename_component(name "${page}" NAME)
  string(REGEX MATCH "[0-9]$" section "${name}")
  file(MAKE_DIRECTORY "${root}/${KORVANE_MANDIR}/man${section}")
  korvane_run("${root}/${KORVANE_MANDIR}/man${section}/${name}.gz" gzip -9n -c "${page}")
endforeach()

file(MAKE_DIRECTORY "${root}/${KORVANE_DOCDIR}")
korvane_run("${root}/${KORVANE_DOCDIR}/changelog.gz" gzip -9n -c "${KORVANE_SOURCE}/packaging/changelog")

set(bash "${root}/${KORVANE_DATADIR}/bash-completion/completions")
set(zsh "${root}/${KORVANE_DATADIR}/zsh/vendor-completions")
set(fish "${root}/${KORVANE_DATADIR}/fish/vendor_completions.d")
file(MAKE_DIRECTORY "${bash}" "${zsh}" "${fish}")
korvane_run("${bash}/korvane" "${KORVANE_BINARY}" completion bash)
korvane_run("${zsh}/_korvane" "${KORVANE_BINARY}" completion zsh)
korvane_run("${fish}/korvane.fish" "${KORVANE_BINARY}" completion fish)
