# What `cmake --install` puts where (GNUInstallDirs), and the Debian package `make deb`
# builds from the same rules:
#   bin/velk, lib/libvelk.so with its soname, include/velk/velk.h,
#   lib/pkgconfig/velk.pc, lib/cmake/velk/ (find_package(velk)),
#   share/man/man1/velk*.1, the bash, zsh and fish completions, and the udev rule.
include(CMakePackageConfigHelpers)

set(VELK_BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
    CACHE STRING "Where bash-completion loads the completion of velk from")
# Debian's zsh reads vendor-completions instead; the package sets that.
set(VELK_ZSH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/zsh/site-functions"
    CACHE STRING "Where zsh finds the completion function _velk")
set(VELK_FISH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d"
    CACHE STRING "Where fish finds velk.fish")
set(VELK_UDEV_RULES_DIR "lib/udev/rules.d"
    CACHE STRING "Where the udev rule goes (below the prefix unless absolute)")
# The player's USB ids the installed udev rule names; `velk usb udev-rule VID:PID`
# prints the rule for others.
set(VELK_UDEV_IDS "1d6b:0a0f" CACHE STRING "USB ids (VID:PID) of the installed udev rule")

# The library, its header and the CMake package.
install(TARGETS velk EXPORT velkTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/velk/velk.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velk)
install(EXPORT velkTargets NAMESPACE velk:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/velk)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/velkConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/velkConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/velk)
# Before 1.0 a minor version may change the interface (the soname says the same).
write_basic_package_version_file(${PROJECT_BINARY_DIR}/velkConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/velkConfig.cmake ${PROJECT_BINARY_DIR}/velkConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/velk)

# velk.pc names the prefix the files are installed under, which `cmake --install
# --prefix` may choose only then: it is written at install time.
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(libdir \"${CMAKE_INSTALL_LIBDIR}\")
  set(includedir \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(pkgconfig_dir \"\${libdir}/pkgconfig\")
  if(NOT IS_ABSOLUTE \"\${libdir}\")
    set(pkgconfig_dir \"\${prefix}/\${libdir}/pkgconfig\")
    set(libdir \"\\\${prefix}/\${libdir}\")
  endif()
  if(NOT IS_ABSOLUTE \"\${includedir}\")
    set(includedir \"\\\${prefix}/\${includedir}\")
  endif()
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/velk.pc.in\" \"${PROJECT_BINARY_DIR}/velk.pc\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/velk.pc\" DESTINATION \"\${pkgconfig_dir}\")
")

# The command, its man pages, completions and udev rule.
if(TARGET velk_cli)
  set(velk_man_dir ${PROJECT_BINARY_DIR}/man/man1)
  add_custom_command(
    OUTPUT ${velk_man_dir}/velk.1
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${velk_man_dir}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${velk_man_dir}
    COMMAND $<TARGET_FILE:velk_cli> __man ${velk_man_dir}
    DEPENDS velk_cli
    COMMENT "Writing the man pages of velk from its help"
    VERBATIM)
  set(velk_udev_rule ${PROJECT_BINARY_DIR}/udev/70-velk.rules)
  add_custom_command(
    OUTPUT ${velk_udev_rule}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/udev
    COMMAND sh -c "\"$1\" usb udev-rule \"$2\" > \"$3\"" sh $<TARGET_FILE:velk_cli>
            ${VELK_UDEV_IDS} ${velk_udev_rule}
    DEPENDS velk_cli
    COMMENT "Writing the udev rule velk usb udev-rule prints"
    VERBATIM)
  add_custom_target(velk_install_files ALL DEPENDS ${velk_man_dir}/velk.1 ${velk_udev_rule})

  set(shell_dir ${PROJECT_SOURCE_DIR}/tools/velk/shell)
  install(TARGETS velk_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(DIRECTORY ${velk_man_dir}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${shell_dir}/velk.bash DESTINATION ${VELK_BASH_COMPLETION_DIR} RENAME velk)
  install(FILES ${shell_dir}/_velk DESTINATION ${VELK_ZSH_COMPLETION_DIR})
  install(FILES ${shell_dir}/velk.fish DESTINATION ${VELK_FISH_COMPLETION_DIR})
  install(FILES ${velk_udev_rule} DESTINATION ${VELK_UDEV_RULES_DIR})
endif()

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
