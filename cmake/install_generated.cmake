# Run at install time (see package.cmake): gzipped manual pages and the
# completion scripts where bash-completion, zsh and fish look for them.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(staged OFF)
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  set(staged ON)
endif()

# Makes each directory below root 0755, whatever the umask: every level
# when staged under DESTDIR (a package's tree, where install() itself leaves
# the builder's umask on the levels it makes), else only those made here.
function(korvane_make_dirs)
  foreach(dir IN LISTS ARGN)
    set(at "${root}")
    string(REPLACE "/" ";" parts "${dir}")
    foreach(part IN LISTS parts)
      if(NOT part STREQUAL "")
        set(at "${at}/${part}")
        if(staged OR NOT EXISTS "${at}")
          file(MAKE_DIRECTORY "${at}")
          file(CHMOD "${at}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
               GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()

function(korvane_run out)
  execute_process(COMMAND ${ARGN} OUTPUT_FILE "${out}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "installing ${out}: ${ARGN} failed: ${rc}")
  endif()
  file(CHMOD "${out}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  message(STATUS "Installing: ${out}")
endfunction()

# The prefix itself when staged under DESTDIR (CPack makes it with the
# builder's umask), and the binary's directory before the binary is installed.
if(staged)
  file(CHMOD "${root}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
korvane_make_dirs("${KORVANE_BINDIR}")

file(GLOB pages "${KORVANE_SOURCE}/man/*.[0-9]")
foreach(page IN LISTS pages)
  get_filename_component(name "${page}" NAME)
  string(REGEX MATCH "[0-9]$" section "${name}")
  korvane_make_dirs("${KORVANE_MANDIR}/man${section}")
  korvane_run("${root}/${KORVANE_MANDIR}/man${section}/${name}.gz" gzip -9n -c "${page}")
endforeach()

korvane_make_dirs("${KORVANE_DOCDIR}")
korvane_run("${root}/${KORVANE_DOCDIR}/changelog.gz" gzip -9n -c "${KORVANE_SOURCE}/packaging/changelog")

korvane_make_dirs("${KORVANE_DATADIR}/bash-completion/completions"
                  "${KORVANE_DATADIR}/zsh/vendor-completions"
                  "${KORVANE_DATADIR}/fish/vendor_completions.d")
set(bash "${root}/${KORVANE_DATADIR}/bash-completion/completions")
set(zsh "${root}/${KORVANE_DATADIR}/zsh/vendor-completions")
set(fish "${root}/${KORVANE_DATADIR}/fish/vendor_completions.d")
korvane_run("${bash}/korvane" "${KORVANE_BINARY}" completion bash)
korvane_run("${zsh}/_korvane" "${KORVANE_BINARY}" completion zsh)
korvane_run("${fish}/korvane.fish" "${KORVANE_BINARY}" completion fish)
