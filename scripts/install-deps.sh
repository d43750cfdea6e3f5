#!/usr/bin/env bash
# Installs what the base image lacks: the JPEG library the renderer reads textures with
# (without it the build fails); a virtual X server and the tools the simulator's
# window tests use to type keys, drag the mouse and take screenshots; man and groff, which
# check the manual pages; and dpkg-shlibdeps and file, which cpack needs to work out the
# Debian package's dependencies.
set -euo pipefail

missing=()
[ -f /usr/include/jpeglib.h ] || [ -f /usr/include/x86_64-linux-gnu/jpeglib.h ] ||
    dpkg -s libjpeg-dev >/dev/null 2>&1 || missing+=(libjpeg-dev)
command -v Xvfb >/dev/null 2>&1 || missing+=(xvfb)
command -v xdotool >/dev/null 2>&1 || missing+=(xdotool)
command -v xwd >/dev/null 2>&1 || missing+=(x11-apps)
command -v xauth >/dev/null 2>&1 || missing+=(xauth)
command -v man >/dev/null 2>&1 || missing+=(man-db)
command -v groff >/dev/null 2>&1 || missing+=(groff-base)
command -v dpkg-shlibdeps >/dev/null 2>&1 || missing+=(dpkg-dev)
command -v file >/dev/null 2>&1 || missing+=(file)

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "note: ${missing[*]} missing and not root; the tests that need them will be skipped" >&2
    exit 0
fi

echo "Installing ${missing[*]} ..." >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
