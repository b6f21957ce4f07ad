# Build rules shared by every subsystem.
#
# Each subsystem is a static library qz_<name> (used by the tests, sanitized
# when QZ_SANITIZE is on) and contributes its sources to the shipped shared
# library, which compiles them once more without instrumentation.

set(QZ_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

# The warning set of the library, which its tests (qz_test) build with too.
set(QZ_WARNING_OPTIONS -Wall -Wextra -Wconversion -Werror=conversion -Wshadow -Werror=return-type)

# Flags for library code: freestanding C-style C++, every narrowing explicit.
set(QZ_LIBRARY_OPTIONS
  -fno-exceptions -fno-rtti -fno-stack-protector -fno-threadsafe-statics
  -fno-tree-loop-distribute-patterns -fvisibility=hidden -fvisibility-inlines-hidden
  ${QZ_WARNING_OPTIONS})
# The suppressor's root and gain tables are filled at compile time: clang's
# default budget for constant evaluation is too small for them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND QZ_LIBRARY_OPTIONS -fconstexpr-steps=100000000)
endif()

set(QZ_SANITIZE_OPTIONS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# The register forms of the kernels (src/fixed/forms.h): "native", each
# family's best form for the target, or "scalar", every family in its scalar
# form (the reference), for bisecting a form. The whole tree takes it, so that
# the tests see the forms the library runs.
set(QZ_FORMS native CACHE STRING "Register forms of the kernels: native or scalar")
set_property(CACHE QZ_FORMS PROPERTY STRINGS native scalar)
if(QZ_FORMS STREQUAL "scalar")
  add_compile_definitions(QZ_FORMS_SCALAR)
elseif(NOT QZ_FORMS STREQUAL "native")
  message(FATAL_ERROR "QZ_FORMS must be native or scalar, not ${QZ_FORMS}")
endif()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(QZ_ARM ON)
else()
  set(QZ_ARM OFF)
  # The x86-64 forms that compute in floating point give their bits only
  # as written: a build for a target with FMA (-march=x86-64-v3) must not
  # fuse their products and sums.
  list(APPEND QZ_LIBRARY_OPTIONS -ffp-contract=off)
endif()

# qz_sanitize(<target> PUBLIC|PRIVATE): AddressSanitizer and UBSan on the
# target where the tree is sanitized (QZ_SANITIZE), PUBLIC for a library
# whose users must be instrumented too. The one sanitizer block of the tree.
function(qz_sanitize target scope)
  if(QZ_SANITIZE)
    target_compile_options(${target} ${scope} ${QZ_SANITIZE_OPTIONS})
    target_link_options(${target} ${scope} ${QZ_SANITIZE_OPTIONS})
  endif()
endfunction()

# qz_library_variant(<target> STATIC|SHARED|EXECUTABLE [SOURCES <files...>]
#                    [DEFINITIONS <definitions...>])
# Every subsystem's sources compiled once more into <target>, with the
# variant's own SOURCES beside them: the shipped library and its builds for
# wider cores, the wrap census, the threads test, the fuzz targets' kernel.
# Each takes the kernel's include folders and definitions (PUBLIC for a
# static library, whose users compile against the kernel's headers; a shared
# library passes on only the public header's folder) and the library's
# warning set; its other flags are its own.
function(qz_library_variant target kind)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEFINITIONS" ${ARGN})
  get_property(sources GLOBAL PROPERTY QZ_LIBRARY_SOURCES)
  set(scope PRIVATE)
  if(kind STREQUAL "EXECUTABLE")
    add_executable(${target} ${sources} ${ARG_SOURCES})
  else()
    add_library(${target} ${kind} ${sources} ${ARG_SOURCES})
    if(kind STREQUAL "STATIC")
      set(scope PUBLIC)
    endif()
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${QZ_ROOT}/include>)
  endif()
  target_include_directories(${target} ${scope} ${QZ_ROOT}/include ${QZ_ROOT}/src)
  target_compile_definitions(${target} ${scope} QZAEC_NO_ROLE_NAMES ${ARG_DEFINITIONS})
  target_compile_options(${target} PRIVATE ${QZ_WARNING_OPTIONS})
endfunction()

# qz_subsystem(<name> SOURCES <files...> [DEPENDS <qz_ libraries...>])
function(qz_subsystem name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  set(abs)
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(path ${src} ABSOLUTE)
    list(APPEND abs ${path})
  endforeach()
  add_library(qz_${name} STATIC ${abs})
  target_include_directories(qz_${name} PUBLIC ${QZ_ROOT}/include ${QZ_ROOT}/src)
  target_compile_definitions(qz_${name} PUBLIC QZAEC_NO_ROLE_NAMES)
  target_compile_options(qz_${name} PRIVATE ${QZ_LIBRARY_OPTIONS})
  qz_sanitize(qz_${name} PUBLIC)
  if(ARG_DEPENDS)
    target_link_libraries(qz_${name} PUBLIC ${ARG_DEPENDS})
  endif()
  set_property(GLOBAL APPEND PROPERTY QZ_LIBRARY_SOURCES ${abs})
endfunction()

# qz_test(<name> SOURCES <files...> LIBS <libraries...>)
# A GoogleTest program linked with the recording diagnostic hooks; it runs
# under the cross-compiling emulator in the ARM tree.
function(qz_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QZ_WARNING_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qz_test_support GTest::gtest_main)
  qz_sanitize(${name} PRIVATE)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()
