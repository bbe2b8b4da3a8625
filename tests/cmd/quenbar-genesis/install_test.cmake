# Installs the build into fresh prefixes and checks what lands there: the
# "runtime" component (what the Debian package holds) is the program in bin/,
# runnable, and its compressed manual page, and no other file; a full
# install has both too.
function(install_into prefix)
  file(REMOVE_RECURSE ${prefix})
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix} ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install ${ARGN} failed: ${rc}")
  endif()
endfunction()

function(check_program prefix)
  execute_process(COMMAND ${prefix}/${BINDIR}/quenbar-genesis -network devnet -hash /nonexistent
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  # A refusal of the missing file shows the program ran.
  if(NOT rc EQUAL 1 OR NOT err MATCHES "^quenbar-genesis: ")
    message(FATAL_ERROR "installed program: status ${rc}, stderr '${err}'")
  endif()
endfunction()

set(runtime_files "${BINDIR}/quenbar-genesis;${MANDIR}/man1/quenbar-genesis.1.gz")

install_into(${PREFIX} --component runtime)
file(GLOB_RECURSE installed RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT installed)
if(NOT installed STREQUAL runtime_files)
  message(FATAL_ERROR "runtime component installed: '${installed}', want '${runtime_files}'")
endif()
check_program(${PREFIX})

install_into(${PREFIX})
foreach(file IN LISTS runtime_files)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "a full install lacks ${file}")
  endif()
endforeach()
check_program(${PREFIX})
file(REMOVE_RECURSE ${PREFIX})
