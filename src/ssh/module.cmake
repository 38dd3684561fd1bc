# The SSH-2 client is libssh.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MORVA_LIBSSH REQUIRED IMPORTED_TARGET libssh)
target_link_libraries(morva_ssh PUBLIC PkgConfig::MORVA_LIBSSH)
