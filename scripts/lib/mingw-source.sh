# shellcheck shell=bash
# Shared by scripts/mingw-*: the cache outside the repository where the
# libraries Debian has no MinGW build of are built, and their sources, taken
# from Debian's own source packages.
mingw_cache=${KY_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ky-arvendel/mingw}

# Unpacks Debian's source package PACKAGE, with Debian's patches applied,
# into DIR/PACKAGE. PACKAGE/RELEASE takes the release's own version (when the
# security archive's is not served). Adds a deb-src entry beside the binary
# one first when the system has none.
debian_source() {  # PACKAGE[/RELEASE] DIR
  local package=$1 dir=$2 sudo=""
  local name=${package%%/*}
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      $sudo sed -i 's/^Types: deb$/Types: deb deb-src/' /etc/apt/sources.list.d/debian.sources
    else
      sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | $sudo tee /etc/apt/sources.list.d/ky-deb-src.list >/dev/null
    fi
    $sudo apt-get update -qq >/dev/null
  fi
  # Quiet unless it fails: scripts/setup shows one line for the whole build.
  (
    cd "$dir"
    { apt-get source --download-only -qq "$package" && dpkg-source -x ./"$name"_*.dsc "$name"; } \
      >source.log 2>&1 || { tail -n 30 source.log >&2; exit 1; }
  )
}
