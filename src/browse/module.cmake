# Browsing reads NTFS through libntfs-3g (its headers are included by one
# adapter file only) and folds names for sorting with ICU.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MORVA_NTFS3G REQUIRED IMPORTED_TARGET libntfs-3g)
target_link_libraries(morva_browse PUBLIC PkgConfig::MORVA_NTFS3G icuuc)
