#!/usr/bin/env bash
# Installs every Debian package that the build, the demo and the tests need. Safe to run again:
# it only calls apt-get when something is missing.
set -euo pipefail

packages=(
  # build; ccache and mold keep the test command's many builds short (CMakeLists.txt uses them when present)
  build-essential cmake pkg-config git ccache mold
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev nlohmann-json3-dev
  libsodium-dev libarchive-dev libplist-dev libisal-dev
  # delta updates: zstd's patch mode through libzstd and SHA-256 through OpenSSL's libcrypto (the program
  # and korvanta-delta); the zstd tool for looking into a patch's frames by hand
  libzstd-dev zstd libssl-dev
  # international domain names: the URL host parser's domain to ASCII
  libidn2-dev
  # the administrator step's path trust reads access control lists; the tests set them with setfacl
  libacl1-dev acl
  # icons at build time and screenshots
  imagemagick icnsutils
  # administrator prompt and text on screen
  pkexec fonts-noto-cjk
  # tests and the demo
  libgtest-dev googletest minisign openssl ca-certificates
  xvfb xauth xdotool x11-utils dbus dbus-x11 at-spi2-core python3 python3-pyatspi python3-gi
  libplist-utils
  # the window's saved place: maximised and full screen need a window manager, driven from outside
  openbox wmctrl
  # the release script's test: bsdtar stands in for a Mac's tar
  libarchive-tools
  # the desktop install's test
  desktop-file-utils gir1.2-gtk-3.0
  # proxies: GIO's resolvers (the desktop's settings, the environment through libproxy), PAC files
  # evaluated by libproxy's JavaScriptCore runner behind glib-pacrunner; a real proxy for the tests
  glib-networking glib-networking-services gsettings-desktop-schemas libproxy1v5 libproxy1-plugin-webkit
  tinyproxy
  # the update benchmarks' baseline (bench/common/update_with_tools.sh)
  curl tar
  # the fuzz targets (fuzz/run.sh): clang with libFuzzer and the sanitizers' runtimes
  clang libclang-rt-14-dev
)
# The demo page's charting library comes through npm (scripts/fetch-chart-library.sh); Debian's npm only
# where the machine has none of its own.
if ! command -v npm >/dev/null; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
