# Installation of the manual page and the Debian package (CPack, DEB).
# Included by the top-level CMakeLists.txt after the install rule of the
# binary; `cpack` or `cmake --build <dir> --target package` in a build tree
# writes tarn_<version>_<arch>.deb (scripts/package.sh does it from a clean
# tree).

set(TARN_MAINTAINER "tarn maintainers <maintainers@tarn.invalid>"
    CACHE STRING "Maintainer field of the Debian package: a name and an e-mail address")

# The manual page, compressed as Debian installs man pages: gzip -9n keeps no
# file name and no time stamp, so that the same page gives the same bytes.
find_program(TARN_GZIP gzip REQUIRED)
set(TARN_MANPAGE_SOURCE ${PROJECT_SOURCE_DIR}/docs/tarn.1)
set(TARN_MANPAGE_GZ ${CMAKE_BINARY_DIR}/man/tarn.1.gz)
add_custom_command(
  OUTPUT ${TARN_MANPAGE_GZ}
  COMMAND ${CMAKE_COMMAND} -E copy ${TARN_MANPAGE_SOURCE} ${CMAKE_BINARY_DIR}/man/tarn.1
  COMMAND ${TARN_GZIP} -9n -f ${CMAKE_BINARY_DIR}/man/tarn.1
  DEPENDS ${TARN_MANPAGE_SOURCE}
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_target(tarn_manpage ALL DEPENDS ${TARN_MANPAGE_GZ})
install(FILES ${TARN_MANPAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The files Debian expects in /usr/share/doc/tarn: the copyright file in
# the machine-readable format, and the package's changelog compressed as
# the man page is. The version has no Debian revision (a native package),
# whose changelog Debian names changelog.gz (changelog.Debian.gz is the
# name beside an upstream changelog).
set(TARN_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarn)
set(TARN_CHANGELOG ${CMAKE_BINARY_DIR}/doc/changelog)
configure_file(${PROJECT_SOURCE_DIR}/docs/debian/changelog.in ${TARN_CHANGELOG} @ONLY)
add_custom_command(
  OUTPUT ${TARN_CHANGELOG}.gz
  COMMAND ${TARN_GZIP} -9n -k -f ${TARN_CHANGELOG}
  DEPENDS ${TARN_CHANGELOG}
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(tarn_changelog ALL DEPENDS ${TARN_CHANGELOG}.gz)
install(FILES ${PROJECT_SOURCE_DIR}/docs/debian/copyright ${TARN_CHANGELOG}.gz
        DESTINATION ${TARN_DOC_DIR})

# The install test installs this build tree and packages it; it needs the
# compressed page built and the tree's location.
if(TARGET e2e_install_test)
  add_dependencies(e2e_install_test tarn_manpage tarn_changelog)
  target_compile_definitions(e2e_install_test PRIVATE
    TARN_BUILD_DIR="${CMAKE_BINARY_DIR}"
    TARN_VERSION="${PROJECT_VERSION}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tarn maintainers")
set(CPACK_PACKAGE_CONTACT "${TARN_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "hash, compare and image files, disks, partitions and pipes")
set(CPACK_PACKAGE_DESCRIPTION
"tarn reads regular files, whole disks, partitions and the standard streams
at the full speed of the disk, with direct I/O and a pipeline of threads.
It prints message digests (MD2 to SHA-512), compares two sources word by
word, images and restores disks (also through a compressor in a pipe),
resumes interrupted copies and measures read and write speeds.")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TARN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The run-time dependencies (libgcrypt, the C and C++ libraries) are read off
# the binary by dpkg-shlibdeps (package dpkg-dev); without it they are
# declared.
find_program(TARN_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TARN_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  message(STATUS "dpkg-shlibdeps not found: the package declares its dependencies")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libgcrypt20 (>= 1.10), libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1 (>= 3.0)")
endif()

include(CPack)
