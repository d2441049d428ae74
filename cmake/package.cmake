# `make deb`: one Debian package with everything `cmake --install` puts down, built by
# CPack from the install rules (cmake/install.cmake). Its dependencies come from
# dpkg-shlibdeps, so they are the libraries the binaries really link.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "velk developers <velk@invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "manager for a portable USB flash audio player, with its library and a simulator")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "velk reads and changes the player's own flash file system: ls, put, get,\n"
       "rm, mkdir, mv, df, du, fsck and a FUSE mount, on a player plugged in over\n"
       "USB or on a simulated player in an image file. The package holds the velk\n"
       "command with its man pages and shell completions, a udev rule, and the\n"
       "shared library with its header, pkg-config file and CMake package.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# velk mount and umount run fusermount3, and the mount loads libfuse3 (which fuse3 brings;
# loaded, not linked, so dpkg-shlibdeps does not see it). The converter modules' libraries
# (FFmpeg's for convert.so; libFLAC and LAME for flac.so: libflac12, libmp3lame0) come in
# through the shlibdeps, as the modules are among the package's files.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fuse3")
# The install rules write velk.pc with the prefix they install under: the package's.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
include(CPack)
