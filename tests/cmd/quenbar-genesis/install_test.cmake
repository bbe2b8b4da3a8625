# Installs the build into a fresh prefix and checks what lands there: the
# program in bin/, runnable, and no other file.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
file(GLOB_RECURSE installed RELATIVE ${PREFIX} ${PREFIX}/*)
if(NOT installed STREQUAL "bin/quenbar-genesis")
  message(FATAL_ERROR "installed: '${installed}', want 'bin/quenbar-genesis'")
endif()
execute_process(COMMAND ${PREFIX}/bin/quenbar-genesis -network devnet -hash /nonexistent
                RESULT_VARIABLE rc ERROR_VARIABLE err)
# A refusal of the missing file shows the program ran.
if(NOT rc EQUAL 1 OR NOT err MATCHES "^quenbar-genesis: ")
  message(FATAL_ERROR "installed program: status ${rc}, stderr '${err}'")
endif()
file(REMOVE_RECURSE ${PREFIX})
