#!/usr/bin/env bash
# Installs a build tree and builds the README's examples (examples/) against
# the installed files as an outside project would, then runs them.
#   consumers.sh STEP SOURCE BUILD WORK host|arm LIBDIR [HWCAPS]
# HWCAPS: the subdirectories of LIBDIR holding the library's builds for cores
# with more than the baseline, comma-separated (glibc-hwcaps/x86-64-v3, neon).
# STEP:
#   install       the tree to WORK/prefix (host) or under the sysroot
#                 WORK/sysroot with prefix /usr (arm); checks the file list,
#                 the SONAME and the RUNPATH
#   find-package  examples/CMakeLists.txt through find_package(qzAECKernel)
#   pkg-config    the two examples on plain compiler command lines through
#                 pkg-config (qzaeckernel for C, qzaec for C++)
#   packages      cpack: the .deb fields and file lists; the packages
#                 unpacked into WORK/debroot and the examples built against
#                 them through both routes
#   loader        the unpacked package's library as the dynamic loader
#                 chooses it for BUILD/bench/frame_cost (pinned checksum):
#                 on the host as it is (the x86-64-v3 build where the loader
#                 supports it) and with the baseline forced by the loader's
#                 --glibc-hwcaps-mask; on ARM under qemu-arm -cpu cortex-a15
#                 (NEON: the neon build) and -cpu cortex-r5f (no NEON: the
#                 baseline, unless the tree is built for NEON throughout). Each run must load the build it should (the
#                 loader's LD_DEBUG=libs report and the process's list of
#                 mapped objects) and give the same bits.
# ARM programs run under qemu-arm. Every command is printed before it runs.
set -euo pipefail
step=$1 src=$2 build=$3 work=$4 arch=$5 libdir=$6  # LIBDIR: the tree's lib/<multiarch>
IFS=, read -r -a hwcaps <<<"${7:-}"

if [ "$arch" = arm ]; then
  triple=arm-linux-gnueabihf deb_arch=armhf
  cc=$triple-gcc cxx=$triple-g++
  cflags="-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb"
  toolchain=(-DCMAKE_TOOLCHAIN_FILE="$src/cmake/armv7-hf.cmake")
  run=(qemu-arm -L /usr/$triple)
else
  triple=x86_64-linux-gnu deb_arch=amd64
  cc=gcc cxx=g++ cflags="" toolchain=() run=()
fi

say() { printf '+ %s\n' "$*" >&2; }
x() { say "$@"; "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

# A tree's root (the prefix's parent under a sysroot, or /).
check_tree() {  # ROOT PREFIX
  local root=$1 prefix=$2
  for f in include/qzAECKernel.h include/qzaec/qzaec.hpp $libdir/libqzAECKernel.so \
           $libdir/pkgconfig/qzaeckernel.pc $libdir/pkgconfig/qzaec.pc \
           $libdir/cmake/qzAECKernel/qzAECKernelConfig.cmake \
           $libdir/cmake/qzAECKernel/qzAECKernelConfigVersion.cmake \
           $libdir/cmake/qzAECKernel/qzAECKernelTargets.cmake; do
    [ -f "$root$prefix/$f" ] || fail "missing $prefix/$f"
  done
  local dyn dir
  for dir in . "${hwcaps[@]}"; do
    [ -f "$root$prefix/$libdir/$dir/libqzAECKernel.so" ] || fail "missing $prefix/$libdir/$dir/libqzAECKernel.so"
    dyn=$(readelf -d -W "$root$prefix/$libdir/$dir/libqzAECKernel.so")
    grep -q 'Library soname: \[libqzAECKernel.so\]' <<<"$dyn" || fail "$dir: SONAME is not libqzAECKernel.so"
    grep -q 'Library runpath: \[\$ORIGIN\]' <<<"$dyn" || fail "$dir: RUNPATH is not \$ORIGIN"
  done
  grep -q 'prefix='"$prefix"'$' "$root$prefix/$libdir/pkgconfig/qzaeckernel.pc" || fail "qzaeckernel.pc: prefix is not $prefix"
}

# Builds both examples through pkg-config from the .pc files under ROOT
# (a sysroot, or empty) and runs them.
pkg_config_examples() {  # OUT PCDIR SYSROOT LIBRARY_PATH
  local out=$1 pcdir=$2 sysroot=$3 libpath=$4
  mkdir -p "$out"
  export PKG_CONFIG_LIBDIR=$pcdir PKG_CONFIG_SYSROOT_DIR=$sysroot
  say "PKG_CONFIG_LIBDIR=$pcdir PKG_CONFIG_SYSROOT_DIR=$sysroot"
  local c_flags cxx_flags
  c_flags=$(pkg-config --cflags --libs qzaeckernel)
  cxx_flags=$(pkg-config --cflags --libs qzaec)
  # shellcheck disable=SC2086
  x $cc $cflags -std=c99 -Wall -Wextra -pedantic -Werror -o "$out/clean_call_c" "$src/examples/clean_call.c" $c_flags -lm
  # shellcheck disable=SC2086
  x $cxx $cflags -Wall -Wextra -Wconversion -Werror -o "$out/clean_call_cpp" "$src/examples/clean_call.cpp" $cxx_flags
  unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR
  run_examples "$out" "$libpath"
}

run_examples() {  # DIR LIBRARY_PATH (empty: none needed)
  local dir=$1 libpath=$2 env=()
  if [ -n "$libpath" ]; then
    if [ "$arch" = arm ]; then env=(-E LD_LIBRARY_PATH="$libpath"); else env=(env LD_LIBRARY_PATH="$libpath"); fi
  fi
  for program in clean_call_c clean_call_cpp; do
    if [ "$arch" = arm ]; then
      x "${run[@]}" "${env[@]}" "$dir/$program"
    else
      x "${env[@]}" "$dir/$program"
    fi
  done
}

find_package_examples() {  # OUT CONFIG_DIR
  local out=$1 config_dir=$2
  rm -rf "$out"
  x cmake -S "$src/examples" -B "$out" -G Ninja "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" \
    -DqzAECKernel_DIR="$config_dir" >/dev/null
  x cmake --build "$out" --verbose | grep -E -- '-o [^ ]*clean_call' >&2 || true
  run_examples "$out" ""
}

if [ "$arch" = arm ]; then root=$work/sysroot prefix=/usr; else root="" prefix=$work/prefix; fi

case $step in
  install)
    rm -rf "$work/prefix" "$work/sysroot"
    if [ "$arch" = arm ]; then
      say "DESTDIR=$root cmake --install $build --prefix /usr"
      DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
    else
      x cmake --install "$build" --prefix "$prefix" >/dev/null
    fi
    check_tree "$root" "$prefix"
    ;;
  find-package)
    find_package_examples "$work/find-package" "$root$prefix/$libdir/cmake/qzAECKernel"
    ;;
  pkg-config)
    if [ "$arch" = arm ]; then
      pkg_config_examples "$work/pkg-config" "$root/usr/$libdir/pkgconfig" "$root" "$root/usr/$libdir"
    else
      pkg_config_examples "$work/pkg-config" "$prefix/$libdir/pkgconfig" "" ""  # the .pc carries the rpath
    fi
    ;;
  packages)
    rm -rf "$work/packages" "$work/debroot"
    x cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >/dev/null
    version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")/\1/p' "$build/CPackConfig.cmake")
    for package in libqzaeckernel libqzaeckernel-dev qzaec-tools; do
      deb=$work/packages/${package}_${version}_${deb_arch}.deb
      if [ ! -f "$deb" ]; then
        [ "$package" = qzaec-tools ] && [ "$arch" = arm ] && continue  # the tool is built on the host only
        fail "no $deb"
      fi
      x dpkg-deb --info "$deb" >&2
      info=$(dpkg-deb --field "$deb")
      grep -qx "Package: $package" <<<"$info" || fail "$deb: Package"
      grep -qx "Architecture: $deb_arch" <<<"$info" || fail "$deb: Architecture"
      grep -qx "Version: $version" <<<"$info" || fail "$deb: Version"
      files=$(dpkg-deb --contents "$deb" | awk '{print $NF}' | grep -v '/$')
      case $package in
        libqzaeckernel)
          ! grep -q '^Depends:' <<<"$info" || fail "the runtime package depends on something"
          expected=$(for dir in . "${hwcaps[@]}"; do echo "./usr/$libdir/$dir/libqzAECKernel.so"; done |
                     sed 's|/\./|/|' | sort)
          [ "$(sort <<<"$files")" = "$expected" ] || fail "runtime files: $files" ;;
        libqzaeckernel-dev)
          grep -qx "Depends: libqzaeckernel (= $version)" <<<"$info" || fail "$deb: Depends"
          # The headers it describes and no others (the adapters' stay in the tree).
          [ "$(grep '^./usr/include/' <<<"$files" | sort | tr '\n' ' ')" = \
            "./usr/include/qzAECKernel.h ./usr/include/qzaec/qzaec.hpp " ] || fail "dev headers: $files"
          ! grep -q 'libqzAECKernel.so$' <<<"$files" || fail "the dev package holds the library" ;;
        qzaec-tools)
          grep -q "^Depends: libqzaeckernel (= $version)" <<<"$info" || fail "$deb: Depends"
          [ "$files" = "./usr/bin/qzaec" ] || fail "tool files: $files" ;;
      esac
      x dpkg -x "$deb" "$work/debroot"
    done
    check_tree "$work/debroot" /usr
    if [ "$arch" = host ]; then
      x "$work/debroot/usr/bin/qzaec" --help >/dev/null
    fi
    pkg_config_examples "$work/deb-pkg-config" "$work/debroot/usr/$libdir/pkgconfig" "$work/debroot" \
      "$work/debroot/usr/$libdir"
    find_package_examples "$work/deb-find-package" "$work/debroot/usr/$libdir/cmake/qzAECKernel"
    ;;
  loader)
    lib=$work/debroot/usr/$libdir
    [ -f "$lib/libqzAECKernel.so" ] || fail "no unpacked package in $work/debroot (the packages step)"
    program=(bench/frame_cost chain 128 1024 16000 256)  # pinned: exits 3 if the output moves
    has_build() { local d; for d in "${hwcaps[@]}"; do [ "$d" = "$1" ] && return 0; done; return 1; }
    checksums=()
    # Runs the program and checks that it loaded LIBRARY and gave the pinned bits.
    loads() {  # LIBRARY COMMAND...
      local expected=$1 out loaded; shift
      say "$@"
      out=$(cd "$build" && "$@" 2>&1) || { echo "$out" >&2; fail "$*"; }
      loaded=$(sed -n 's/.*calling init: \(.*\/libqzAECKernel\.so\)$/\1/p' <<<"$out")
      echo "  loaded: $loaded" >&2
      [ "$loaded" = "$expected" ] || fail "the loader chose ${loaded:-nothing}, not $expected"
      grep -q "^segment $expected " <<<"$out" || fail "$expected is not mapped"
      checksums+=("$(grep -o 'checksum=[0-9a-f]*' <<<"$out")")
    }
    if [ "$arch" = arm ]; then
      qemu=(qemu-arm -L /usr/$triple -E LD_LIBRARY_PATH="$lib" -E LD_DEBUG=libs)
      neon=$lib/libqzAECKernel.so
      has_build neon && neon=$lib/neon/libqzAECKernel.so
      loads "$neon" "${qemu[@]}" -cpu cortex-a15 "${program[@]}"
      # (A tree built for NEON throughout has no build for cores without it.)
      if ! readelf -A "$lib/libqzAECKernel.so" | grep -q 'Tag_Advanced_SIMD_arch: NEON'; then
        loads "$lib/libqzAECKernel.so" "${qemu[@]}" -cpu cortex-r5f "${program[@]}"
      fi
    else
      ldso=$(readelf -l "$build/${program[0]}" | sed -n 's/.*interpreter: \(.*\)\]$/\1/p')
      chosen=$lib/libqzAECKernel.so
      if has_build glibc-hwcaps/x86-64-v3 && "$ldso" --help | grep -q 'x86-64-v3 (supported, searched)'; then
        chosen=$lib/glibc-hwcaps/x86-64-v3/libqzAECKernel.so
      fi
      loads "$chosen" env LD_LIBRARY_PATH="$lib" LD_DEBUG=libs "${program[@]}"
      loads "$lib/libqzAECKernel.so" env LD_DEBUG=libs "$ldso" --glibc-hwcaps-mask x86-64-v2 --library-path "$lib" \
        "${program[@]}"
    fi
    [ "$(printf '%s\n' "${checksums[@]}" | sort -u | wc -l)" = 1 ] || fail "the builds give different bits: ${checksums[*]}"
    ;;
  *) fail "unknown step $step" ;;
esac
echo "$step: ok"
