#!/usr/bin/env bash
# Installs the shipped form of every deliverable from a configured and built CMake tree.
# Usage: scripts/package.sh BUILD_DIR [PREFIX]   (PREFIX defaults to BUILD_DIR/dist)
#
# PREFIX then holds one self-contained folder per deliverable (cmake/packaging.cmake):
# packages/<name>-addon/, model-server/, stretch-tool/. For each binary in them this script
#   1. keeps its debug information in .debug/<file>.debug beside it and links it back with a
#      .gnu_debuglink (gdb finds it there on its own),
#   2. strips it,
#   3. copies beside it every shared library it resolves outside glibc, libstdc++ and libgcc
#      (each binary carries the run path $ORIGIN, so those copies are the ones it loads);
# then packs each addon folder with `npm pack` into PREFIX/npm/.
# Nothing is fetched: the libraries are the ones this machine built against.
set -euo pipefail

build=${1:?usage: scripts/package.sh BUILD_DIR [PREFIX]}
prefix=${2:-$build/dist}

# The folder is replaced whole, so only a missing folder or one holding nothing but an
# earlier output of this script is taken.
if [ -d "$prefix" ]; then
  for entry in "$prefix"/* "$prefix"/.[!.]*; do
    [ -e "$entry" ] || continue
    case "$(basename "$entry")" in
      packages|model-server|stretch-tool|npm) ;;
      *) echo "package: $prefix holds $(basename "$entry"); give an empty or new folder" >&2; exit 1 ;;
    esac
  done
fi
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
prefix=$(cd "$prefix" && pwd)

# The libraries a host machine is expected to have: the C library with its loader, and the
# C++ runtime of the compiler. Everything else travels with the binary.
system_library() {
  case "$1" in
    linux-vdso.so.*|ld-linux*.so.*|libc.so.*|libm.so.*|libmvec.so.*|libdl.so.*|libpthread.so.*|librt.so.*) return 0 ;;
    libutil.so.*|libresolv.so.*|libanl.so.*|libstdc++.so.*|libgcc_s.so.*) return 0 ;;
  esac
  return 1
}

gather_libraries() {
  local binary=$1 folder
  folder=$(dirname "$binary")
  # "name => path (address)", or "name => not found"
  while read -r name arrow path _; do
    [ "$arrow" = "=>" ] || continue
    system_library "$name" && continue
    if [ "$path" = "not" ] || [ ! -f "$path" ]; then
      echo "package: $binary needs $name, which this machine cannot resolve" >&2
      exit 1
    fi
    [ -e "$folder/$name" ] || install -m 0644 "$path" "$folder/$name"
  done < <(ldd "$binary")
}

split_and_strip() {
  local binary=$1 folder file
  folder=$(dirname "$binary")
  file=$(basename "$binary")
  mkdir -p "$folder/.debug"
  objcopy --only-keep-debug --compress-debug-sections "$binary" "$folder/.debug/$file.debug"
  chmod 0644 "$folder/.debug/$file.debug"
  strip --strip-unneeded "$binary"
  objcopy --add-gnu-debuglink="$folder/.debug/$file.debug" "$binary"
}

binaries=("$prefix"/packages/*/*.node "$prefix/model-server/model-server" "$prefix/stretch-tool/stretch-tool")
for binary in "${binaries[@]}"; do
  [ -f "$binary" ] || { echo "package: $binary was not installed (build its target first)" >&2; exit 1; }
  gather_libraries "$binary"
  split_and_strip "$binary"
done

mkdir -p "$prefix/npm"
for folder in "$prefix"/packages/*/; do
  (cd "$folder" && npm pack --silent --pack-destination "$prefix/npm" >/dev/null)
done

echo "package: shipped form in $prefix"
for binary in "${binaries[@]}"; do
  printf '  %-48s %6s KiB  (with its libraries: %s KiB)\n' "${binary#"$prefix"/}" \
    "$(( $(stat -c %s "$binary") / 1024 ))" \
    "$(du -k --exclude=.debug -s "$(dirname "$binary")" | cut -f1)"
done
for tarball in "$prefix"/npm/*.tgz; do
  printf '  %-48s %6s KiB\n' "${tarball#"$prefix"/}" "$(( $(stat -c %s "$tarball") / 1024 ))"
done

