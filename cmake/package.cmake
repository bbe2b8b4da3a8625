# `cpack -G DEB` in a build folder: a Debian package of the "runtime"
# component (the command and its manual page, no libraries or headers) and the
# "debian" component (the copyright and changelog files Debian wants of every
# package), whose dependencies dpkg-shlibdeps computes from the shared
# libraries the program links (Crypto++, libsecp256k1, simdjson, Snappy, fmt,
# the C and C++ runtimes). The package is native (version without a Debian
# revision), so its changelog is changelog.gz, not changelog.Debian.gz.
set(CPACK_PACKAGE_NAME quenbar-genesis)
set(CPACK_PACKAGE_VENDOR "Quenbar")
set(CPACK_PACKAGE_CONTACT "Quenbar developers <dev@quenbar.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "make and check the genesis block of the Quenbar networks")
# One line of the Description field each; Debian wants them within 80 columns.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "quenbar-genesis makes the genesis block of a Quenbar network (mainnet,"
  "testnet or devnet): it writes the network's genesis specification as JSON"
  "and prints its genesis hash. Given an existing genesis file, it checks that"
  "the file belongs to the network and prints the file's genesis hash. For"
  "devnets it can also write the weight files of the synthetic model registry"
  "for pools and miners.")
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};runtime;/"
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};debian;/")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Debian ships programs without their symbol tables; the build folder's copy
# keeps them.
set(CPACK_STRIP_FILES ON)
include(CPack)

# The "debian" component: Debian's copyright file (machine-readable format)
# and the changelog, gzipped without name or time stamp so that the package
# is reproducible. A plain `cmake --install` leaves both out.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(QUENBAR_DEB_CHANGELOG ${CMAKE_BINARY_DIR}/debian/changelog.gz)
add_custom_command(OUTPUT ${QUENBAR_DEB_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/debian
  COMMAND ${GZIP_PROGRAM} -9 -n -c ${CMAKE_SOURCE_DIR}/cmake/debian/changelog > ${QUENBAR_DEB_CHANGELOG}
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/debian/changelog
  COMMENT "Compressing the Debian changelog")
add_custom_target(quenbar-deb-changelog ALL DEPENDS ${QUENBAR_DEB_CHANGELOG})
install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/copyright ${QUENBAR_DEB_CHANGELOG}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME}
        COMPONENT debian EXCLUDE_FROM_ALL)
