#!/bin/sh
# Regenerates the four tray icons (ImageMagick): a ring with a centre dot while connected, the
# ring alone and faded while not; dark glyphs for a light taskbar, white ones for a dark one.
# Each ICO holds 32-bit images of 48, 40, 32, 24, 20 and 16 pixels.
set -e
cd "$(dirname "$0")"
make() { # name colour dot-radius-point opacity
  convert -size 192x192 xc:none -fill none -stroke "$2" -strokewidth 26 \
    -draw 'circle 96,96 96,17' -fill "$2" -stroke none -draw "circle 96,96 96,$3" \
    -channel A -evaluate multiply "$4" +channel \
    -define icon:auto-resize=48,40,32,24,20,16 "$1.ico"
}
make tray-light '#1b1f20' 66 1
make tray-light-off '#1b1f20' 96 0.55
make tray-dark '#ffffff' 66 1
make tray-dark-off '#ffffff' 96 0.55
