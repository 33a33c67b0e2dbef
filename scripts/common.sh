# Shared by scripts/test and scripts/run: install what the build needs on a
# Debian 12 machine and build with CMake.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Debian packages the build, the program and the tests need.
KTL_PACKAGES=(
  build-essential cmake pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev libssl-dev libsodium-dev
  libbrotli-dev libarchive-dev libmount-dev libblkid-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev
  ffmpeg minisign xvfb xauth dbus dbus-x11 glib-networking
  openssl ca-certificates curl iproute2 util-linux xdotool imagemagick stress-ng
  # Disks of the tests' own: an ext2 image without birth times, and a FUSE
  # folder over it; the disks people carry (exFAT, FAT, NTFS) through
  # Debian's FUSE drivers.
  e2fsprogs mount bindfs fuse3
  exfat-fuse exfatprogs fusefat dosfstools ntfs-3g
  # The build: Ninja runs it, LLVM's linker links it.
  ninja-build lld
  # WebKit's media: playback and WebM/VP8 (the page-media test), and GL video
  # frames for a machine with a GPU.
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-gl
)

# Media that nobody here made, for one test only (scripts/test): pictures
# and sounds from Debian packages. Never needed to build or run the program.
KTL_TEST_MEDIA_PACKAGES=(desktop-base sound-theme-freedesktop)

# ktl_install_packages [packages...]: the given packages, or KTL_PACKAGES.
ktl_install_packages() {
  local wanted=("$@")
  if [ ${#wanted[@]} -eq 0 ]; then wanted=("${KTL_PACKAGES[@]}"); fi
  local missing=()
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "Installing: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The test media: tests that need them skip, saying why, when they cannot
# be installed (no network, no rights); the run goes on.
ktl_install_test_media() {
  ktl_install_packages "${KTL_TEST_MEDIA_PACKAGES[@]}" ||
    echo "Note: ${KTL_TEST_MEDIA_PACKAGES[*]} could not be installed; the tests of real media will skip."
}

# ktl_build <build folder> [cmake options...]
ktl_build() {
  local dir=$1
  shift
  # A folder an older script configured for another generator starts afresh.
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$dir" -j "$(nproc)"
}

# ktl_build_tests <build folder>: the build scripts/test and scripts/stress
# run. It trusts a local Pravel (https://localhost, served by the tests), and
# it is sanitized. Sanitized code is built at -O1, as the sanitizers advise,
# with line tables only for debugging (-g1): what their reports need, at a
# third of the cost of full debugging information.
ktl_build_tests() {
  ktl_build "$1" -DKTL_WERROR=ON -DKTL_SANITIZE=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DKTL_PRAVEL_ORIGIN=https://localhost -DKTL_TEST_CERT="$ROOT/tests/fixtures/tls/localhost.crt"
}

# The virtual display's server. -noreset: it stays as it is when its last
# client goes. Otherwise it resets then, and a client that connects during the
# reset (the next test's program, or one that restarts itself) is refused
# ("cannot open display") or left unanswered.
KTL_XVFB_SERVER="-screen 0 1920x1080x24 -nolisten tcp -noreset"

# ctest under a virtual display and a session bus, in the build folder given.
ktl_ctest() {
  local dir=$1
  shift
  (cd "$dir" && xvfb-run -a -s "$KTL_XVFB_SERVER" \
    dbus-run-session -- \
    env NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory GDK_BACKEND=x11 \
    ctest --output-on-failure "$@")
}
