# `cpack -G DEB` in a build folder: a Debian package of the "runtime"
# component alone (the command and its manual page, no libraries or headers),
# whose dependencies dpkg-shlibdeps computes from the shared libraries the
# program links (Crypto++, libsecp256k1, simdjson, Snappy, fmt, the C and C++
# runtimes).
set(CPACK_PACKAGE_NAME quenbar-genesis)
set(CPACK_PACKAGE_VENDOR "Quenbar")
set(CPACK_PACKAGE_CONTACT "Quenbar developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "make and check the genesis block of the Quenbar networks")
set(CPACK_PACKAGE_DESCRIPTION
    "quenbar-genesis writes the genesis specification of a Quenbar network (mainnet, testnet or devnet) as JSON with its genesis hash, or prints the genesis hash of an existing genesis file.")
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};runtime;/")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
