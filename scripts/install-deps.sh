#!/usr/bin/env bash
# Installs what the base image lacks: the JPEG library the renderer reads textures with, a
# virtual X server and the tools the simulator's window tests use to type keys, drag the
# mouse and take screenshots.
set -euo pipefail

missing=()
[ -f /usr/include/jpeglib.h ] || [ -f /usr/include/x86_64-linux-gnu/jpeglib.h ] ||
    dpkg -s libjpeg-dev >/dev/null 2>&1 || missing+=(libjpeg-dev)
command -v Xvfb >/dev/null 2>&1 || missing+=(xvfb)
command -v xdotool >/dev/null 2>&1 || missing+=(xdotool)
command -v xwd >/dev/null 2>&1 || missing+=(x11-apps)
command -v xauth >/dev/null 2>&1 || missing+=(xauth)

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "note: ${missing[*]} missing and not root; without libjpeg-dev the build fails," \
        "without the others the window tests are skipped" >&2
    exit 0
fi

echo "Installing ${missing[*]} ..." >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
