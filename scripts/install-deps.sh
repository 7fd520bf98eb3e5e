#!/usr/bin/env bash
# Installs the Debian packages that building and testing vantrel need, when missing, and
# the decimal-comma locale one test runs under.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev libopencv-imgproc-dev
  libgdcm-dev nlohmann-json3-dev libcli11-dev
  libgdcm-tools
  locales
  qt6-base-dev qt6-charts-dev libqt6opengl6-dev libgl-dev libxkbcommon-dev fonts-dejavu-core
  clang libclang-rt-14-dev
  python3-pydicom python3-numpy zlib1g-dev dicom3tools
  libdcmtk-dev dcmtk orthanc curl
  libzip-dev imagej xvfb xauth
  libeigen3-dev
)
# Documents must read and write the same whatever the locale's decimal mark.
locale=de_DE.UTF-8

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
has_locale() { locale -a 2>/dev/null | grep -qix "${locale/UTF-8/utf8}"; }
[ ${#missing[@]} -eq 0 ] && has_locale && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install ${missing[*]:-the locale $locale}" >&2; exit 1; }
  sudo=sudo
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends \
    "${missing[@]}"
  # The orthanc package may start its system service; the tests start Orthanc servers of
  # their own, so none is left running.
  if printf '%s\n' "${missing[@]}" | grep -qx orthanc && [ -x /etc/init.d/orthanc ]; then
    $sudo /etc/init.d/orthanc stop >/dev/null 2>&1 || true
    command -v update-rc.d >/dev/null && $sudo update-rc.d orthanc disable >/dev/null 2>&1 || true
  fi
fi
if ! has_locale; then
  echo "Making the locale $locale" >&2
  # locale-gen builds what /etc/locale.gen lists (and drops the rest), so the locale is listed there.
  grep -qx "$locale UTF-8" /etc/locale.gen 2>/dev/null || echo "$locale UTF-8" | $sudo tee -a /etc/locale.gen >/dev/null
  $sudo locale-gen >/dev/null
fi
