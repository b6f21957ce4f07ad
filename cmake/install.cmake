# Installation and Debian packages.
#
#   cmake --install BUILD --prefix DIR
#     DIR/include/qzAECKernel.h, DIR/include/qzaec/qzaec.hpp (the adapters stay in the tree)
#     DIR/lib/<multiarch>/libqzAECKernel.so       (SONAME libqzAECKernel.so, RUNPATH $ORIGIN)
#     DIR/lib/<multiarch>/glibc-hwcaps/x86-64-v3/libqzAECKernel.so   (x86-64: the AVX2 build)
#     DIR/lib/<multiarch>/neon/libqzAECKernel.so  (ARM: the NEON build)
#     DIR/lib/<multiarch>/pkgconfig/{qzaeckernel,qzaec}.pc
#     DIR/lib/<multiarch>/cmake/qzAECKernel/      find_package(qzAECKernel)
#     DIR/bin/qzaec                               (when the tool is built)
#   cpack --config BUILD/CPackConfig.cmake     Debian packages in BUILD/packages:
#     libqzaeckernel (runtime), libqzaeckernel-dev, qzaec-tools (amd64 only),
#     pipewire-aec-qzaec, gstreamer1.0-qzaec, python3-qzaec (host tree, where built)
#
# The library keeps the one file name libqzAECKernel.so, which is also its
# SONAME: its binary interface (fifteen functions, record layouts pinned by
# the tests) is not versioned, and an unversioned SONAME equal to the file
# name makes every consumer record the same NEEDED entry however it linked.
#
# The directories: cmake/install_dirs.cmake.
include(CMakePackageConfigHelpers)

set(qz_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/qzAECKernel)

# The C++ interface as a target of its own: it carries the language level,
# which C consumers of the library must not inherit. In this tree it is
# qzaec_api (the tool owns the name qzaec), installed as qzAECKernel::qzaec.
add_library(qzaec_api INTERFACE)
add_library(qzAECKernel::qzaec ALIAS qzaec_api)
add_library(qzAECKernel::qzAECKernel ALIAS qzAECKernel)
target_link_libraries(qzaec_api INTERFACE qzAECKernel)
target_compile_features(qzaec_api INTERFACE cxx_std_20)
set_target_properties(qzaec_api PROPERTIES EXPORT_NAME qzaec)
target_include_directories(qzAECKernel INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS qzAECKernel EXPORT qzAECKernelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)
# The builds for cores with more (src/CMakeLists.txt), in the subdirectories
# where the dynamic loader finds them on such cores, in the same package.
get_property(qz_hwcaps_builds GLOBAL PROPERTY QZ_HWCAPS_BUILDS)
foreach(build IN LISTS qz_hwcaps_builds)
  string(REPLACE ":" ";" build ${build})
  list(GET build 0 target)
  list(GET build 1 dir)
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/${dir} COMPONENT runtime)
endforeach()
install(TARGETS qzaec_api EXPORT qzAECKernelTargets)
install(FILES ${QZ_ROOT}/include/qzAECKernel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(DIRECTORY ${QZ_ROOT}/include/qzaec DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
  FILES_MATCHING PATTERN "*.hpp")
install(EXPORT qzAECKernelTargets NAMESPACE qzAECKernel:: DESTINATION ${qz_cmake_dir} COMPONENT dev)
configure_package_config_file(${QZ_ROOT}/cmake/qzAECKernelConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/qzAECKernelConfig.cmake INSTALL_DESTINATION ${qz_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/qzAECKernelConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qzAECKernelConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/qzAECKernelConfigVersion.cmake DESTINATION ${qz_cmake_dir} COMPONENT dev)

# The pkg-config files are written at install time, for the prefix actually
# installed to (cmake/write_pc.cmake).
install(CODE "
  set(QZ_PC_IN_DIR \"${QZ_ROOT}/cmake\")
  set(QZ_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(QZ_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(QZ_PC_VERSION \"${PROJECT_VERSION}\")
  include(\"${QZ_ROOT}/cmake/write_pc.cmake\")
" COMPONENT dev)

# The command-line tool (host tree), with a run-time path to the library.
set(qz_components runtime dev)
if(TARGET qzaec)
  set_target_properties(qzaec PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS qzaec RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  list(APPEND qz_components tools)
endif()
# The PipeWire plugin and the Python module install themselves
# (plugins/pipewire, python); each is a package of its own.
if(TARGET spa_aec_qzaec)
  list(APPEND qz_components pipewire)
endif()
if(TARGET gstqzaec)
  list(APPEND qz_components gstreamer)
endif()
if(TARGET _qzaec AND NOT QZ_PYTHON_BUNDLE_KERNEL)
  list(APPEND qz_components python)
endif()

# ---- Debian packages ---------------------------------------------------------
if(QZ_ARM)
  set(qz_deb_arch armhf)
else()
  set(qz_deb_arch amd64)
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libqzaeckernel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "libqzAECKernel developers")
set(CPACK_PACKAGE_CONTACT "libqzAECKernel developers <maintainers@qzaec.invalid>")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)  # installs to /usr under a staging DESTDIR: the .pc files say /usr
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL ${qz_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${qz_deb_arch})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(qz_exact "(= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libqzaeckernel)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "")  # the library links nothing
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "acoustic echo canceller and noise suppressor (library)
libqzAECKernel.so removes loudspeaker echo and background noise from a
microphone signal, in 16/32-bit integer arithmetic defined bit for bit. It
links nothing, allocates nothing and exports fifteen C functions.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqzaeckernel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libqzaeckernel ${qz_exact}")
set(CPACK_DEBIAN_DEV_DESCRIPTION "acoustic echo canceller and noise suppressor (development files)
The C header with its checking functions, the checked C++20 interface
(header-only), pkg-config files (qzaeckernel, qzaec) and the CMake package
(find_package(qzAECKernel)).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME qzaec-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION sound)
# The tool's other dependencies (libsndfile, the C++ run time, ...) from
# dpkg-shlibdeps, which finds the library in the build tree.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libqzaeckernel ${qz_exact}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "acoustic echo canceller and noise suppressor (command-line tool)
qzaec cleans WAV recordings of a call (microphone and loudspeaker) and makes
a synthetic demonstration call.")

set(CPACK_DEBIAN_PIPEWIRE_PACKAGE_NAME pipewire-aec-qzaec)
set(CPACK_DEBIAN_PIPEWIRE_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PIPEWIRE_PACKAGE_DEPENDS "libqzaeckernel ${qz_exact}, libpipewire-0.3-modules")
set(CPACK_DEBIAN_PIPEWIRE_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PIPEWIRE_DESCRIPTION "acoustic echo canceller and noise suppressor (PipeWire plugin)
libspa-aec-qzaec is an echo canceller for PipeWire's module-echo-cancel,
selected with library.name = aec/libspa-aec-qzaec. It links FFTW (GPL) for
its delay estimator.")

set(CPACK_DEBIAN_GSTREAMER_PACKAGE_NAME gstreamer1.0-qzaec)
set(CPACK_DEBIAN_GSTREAMER_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_GSTREAMER_PACKAGE_DEPENDS "libqzaeckernel ${qz_exact}")
set(CPACK_DEBIAN_GSTREAMER_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_GSTREAMER_DESCRIPTION "acoustic echo canceller and noise suppressor (GStreamer elements)
libgstqzaec.so holds qzaecprobe, for the playback branch, and qzaec, which
cleans the microphone in the capture branch against its probe's far end.
It links FFTW (GPL) for its delay estimator.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-qzaec)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
list(GET QZ_PYTHON_VERSIONS 0 qz_python_this)
list(GET QZ_PYTHON_VERSIONS 1 qz_python_next)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "libqzaeckernel ${qz_exact}, python3 (>= ${qz_python_this}), python3 (<< ${qz_python_next}), python3-numpy")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "acoustic echo canceller and noise suppressor (Python 3 module)
The qzaec module: the canceller and the suppressor frame by frame on numpy
arrays, and whole recordings at any rate. It links FFTW (GPL) for its delay
estimator.")

include(CPack)
