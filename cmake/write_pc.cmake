# Writes the pkg-config files at install time (see install.cmake), for the
# prefix being installed to, straight into the installed tree. Outside /usr,
# Libs also carries the library's run-time path, so a consumer built through
# pkg-config runs as it is. A staged tree (DESTDIR, an unpacked package, an
# ARM sysroot) is used through PKG_CONFIG_SYSROOT_DIR, as any sysroot is.
set(QZ_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(QZ_PC_RPATH "")
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QZ_PC_RPATH " -Wl,-rpath,\${libdir}")
endif()
set(CMAKE_INSTALL_INCLUDEDIR "${QZ_PC_INCLUDEDIR}")
set(CMAKE_INSTALL_LIBDIR "${QZ_PC_LIBDIR}")
set(PROJECT_VERSION "${QZ_PC_VERSION}")
foreach(pc qzaeckernel qzaec)
  set(path "${CMAKE_INSTALL_PREFIX}/${QZ_PC_LIBDIR}/pkgconfig/${pc}.pc")
  message(STATUS "Installing: $ENV{DESTDIR}${path}")
  configure_file("${QZ_PC_IN_DIR}/${pc}.pc.in" "$ENV{DESTDIR}${path}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${path}")
endforeach()
