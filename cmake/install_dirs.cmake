# Installation directories, set before any subdirectory (the ARM tree's
# GoogleTest includes GNUInstallDirs too). See cmake/install.cmake.
#
# Libraries go to lib/<multiarch> (lib/x86_64-linux-gnu, lib/arm-linux-gnueabihf)
# for every prefix, as on Debian, so a host and an ARM install can share one.
# (The cross compiler does not report its multiarch name: the toolchain file
# gives it.)
set(qz_multiarch ${CMAKE_LIBRARY_ARCHITECTURE})
if(NOT qz_multiarch AND QZ_ARM_TRIPLE)
  set(qz_multiarch ${QZ_ARM_TRIPLE})
endif()
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND qz_multiarch)
  set(CMAKE_INSTALL_LIBDIR lib/${qz_multiarch} CACHE PATH "Object code libraries (lib/<multiarch>)")
endif()
include(GNUInstallDirs)
