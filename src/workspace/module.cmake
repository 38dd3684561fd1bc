# The ext4 read-write library is our adapter over libext2fs (and com_err for
# its error texts).
find_package(PkgConfig REQUIRED)
pkg_check_modules(MORVA_EXT2FS REQUIRED IMPORTED_TARGET ext2fs com_err)
target_link_libraries(morva_workspace PUBLIC PkgConfig::MORVA_EXT2FS)
