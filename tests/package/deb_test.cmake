# Makes the Debian package as `cpack -G DEB` does and checks it: exactly the
# program, its compressed manual page and the copyright and changelog files
# Debian wants (directories aside), a Depends field that names the package of
# every shared library the program loads, a changelog whose latest entry is
# the package's version, a program built and stripped as Debian builds its
# own (position-independent, bound at start-up, read-only relocations,
# fortified calls, stack canaries, no symbols, comments or notes), and no
# error or warning from lintian's default profile, nor a tag of hardening or
# of unneeded sections among its info tags.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

# scripts/install-deps installs lintian; without it the package would go
# unchecked, so its absence is a failure, not a skip.
if(NOT LINTIAN)
  message(FATAL_ERROR "lintian not found: run scripts/install-deps, then configure the build again")
endif()
if(NOT READELF)
  message(FATAL_ERROR "readelf not found: run scripts/install-deps, then configure the build again")
endif()

file(REMOVE_RECURSE ${WORK})
run("cpack" ${CPACK} --config ${BUILD}/CPackConfig.cmake -G DEB -B ${WORK})
file(GLOB debs ${WORK}/quenbar-genesis_*.deb)
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "want one quenbar-genesis_*.deb in ${WORK}, have: ${debs}")
endif()

run("dpkg-deb -c" ${DPKG_DEB} -c ${debs})
string(REGEX MATCHALL "[^\n ]+\n" entries "${output}")
set(files)
foreach(entry IN LISTS entries)
  string(STRIP "${entry}" entry)
  if(NOT entry MATCHES "/$")
    list(APPEND files ${entry})
  endif()
endforeach()
list(SORT files)
set(want "./usr/bin/quenbar-genesis;./usr/share/doc/quenbar-genesis/changelog.gz"
         "./usr/share/doc/quenbar-genesis/copyright;./usr/share/man/man1/quenbar-genesis.1.gz")
if(NOT files STREQUAL want)
  message(FATAL_ERROR "the package holds '${files}', want '${want}'")
endif()

run("dpkg-deb -f" ${DPKG_DEB} -f ${debs} Package Depends)
set(fields "${output}")
if(NOT fields MATCHES "^Package: quenbar-genesis\nDepends: ([^\n]+)\n")
  message(FATAL_ERROR "package fields:\n${fields}")
endif()
set(depends "${CMAKE_MATCH_1}")

# lintian does not compare the changelog with the package: a version bump
# without a changelog entry would ship a stale one.
run("dpkg-deb -f" ${DPKG_DEB} -f ${debs} Version)
string(STRIP "${output}" version)
file(READ ${CHANGELOG} changelog)
if(NOT changelog MATCHES "^quenbar-genesis \\(([^)]+)\\) ")
  message(FATAL_ERROR "${CHANGELOG} does not start with an entry of quenbar-genesis")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL version)
  message(FATAL_ERROR "the changelog's latest entry is for version ${CMAKE_MATCH_1}, the package's is ${version}")
endif()

# The package of each shared library, looked up by the path the loader
# resolves (dpkg may list it under /lib or /usr/lib, or by its real name).
run("ldd" ${LDD} ${PROGRAM})
string(REGEX MATCHALL "=> /[^ ]+" paths "${output}")
list(LENGTH paths count)
if(count EQUAL 0)
  message(FATAL_ERROR "ldd lists no shared library:\n${output}")
endif()
foreach(path IN LISTS paths)
  string(REPLACE "=> " "" path "${path}")
  file(REAL_PATH ${path} real)
  string(REGEX REPLACE "^/usr/lib/" "/lib/" short ${real})
  set(owner)
  foreach(candidate IN ITEMS ${path} ${real} ${short})
    execute_process(COMMAND ${DPKG_QUERY} -S ${candidate} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET)
    if(rc EQUAL 0 AND out MATCHES "^([^:, ]+)")
      set(owner ${CMAKE_MATCH_1})
      break()
    endif()
  endforeach()
  if(NOT owner)
    message(FATAL_ERROR "no package owns ${path}")
  endif()
  string(REGEX REPLACE "([.+])" "\\\\\\1" pattern "${owner}")
  if(NOT depends MATCHES "(^|[ ,|])${pattern}( |,|$)")
    message(FATAL_ERROR "Depends lacks ${owner} (for ${path}): ${depends}")
  endif()
endforeach()

# The packaged program is built and stripped as Debian builds its own. Each
# row: what the program must show, readelf's options, and a pattern their
# output must match. Fortified calls and stack canaries show as the C
# library's checking functions the program imports.
set(elf_checks
  "position-independent"  "-hW"          "Type: +DYN"
  "position-independent"  "-dW"          "\\(FLAGS_1\\) +Flags:[^\n]* PIE"
  "bound at start-up"     "-dW"          "\\(FLAGS\\) +[^\n]*BIND_NOW|\\(FLAGS_1\\) +Flags:[^\n]* NOW"
  "read-only relocations" "-lW"          "GNU_RELRO"
  "fortified calls"       "--dyn-syms -W" " UND __[a-z]+_chk@"
  "stack canaries"        "--dyn-syms -W" " UND __stack_chk_fail@")
run("dpkg-deb -x" ${DPKG_DEB} -x ${debs} ${WORK}/root)
set(program ${WORK}/root/usr/bin/quenbar-genesis)
while(elf_checks)
  list(POP_FRONT elf_checks what options pattern)
  separate_arguments(options)
  run("readelf ${options}" ${READELF} ${options} ${program})
  if(NOT output MATCHES "${pattern}")
    message(FATAL_ERROR "the packaged program lacks ${what}: readelf ${options} shows no '${pattern}'\n${output}")
  endif()
endwhile()
run("readelf -SW" ${READELF} -SW ${program})
if(output MATCHES "\\] +(\\.comment|\\.note|\\.symtab) ")
  message(FATAL_ERROR "the packaged program keeps the section ${CMAKE_MATCH_1}:\n${output}")
endif()

# Pedantic tags may stay; info tags are shown, and those of the hardening
# flags and of unneeded sections fail the test too. --no-cfg keeps a user's
# lintianrc from hiding tags.
execute_process(COMMAND ${LINTIAN} --no-cfg --display-info --fail-on error,warning ${debs}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "lintian: status ${rc}\n${out}${err}")
endif()
if(out MATCHES "[^\n]*(hardening-|binary-has-unneeded-section)[^\n]*")
  message(FATAL_ERROR "lintian: ${CMAKE_MATCH_0}\n${out}")
endif()
file(REMOVE_RECURSE ${WORK})
