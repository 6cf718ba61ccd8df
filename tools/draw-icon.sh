#!/usr/bin/env bash
# Draws the product icon (icons/icon.png, 512 x 512) and packs icons/icon.icns from it.
# Run by hand when the icon changes; both results are committed.
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
convert -size 512x512 xc:none -depth 8 \
  -fill '#14213d' -draw 'roundrectangle 16,16 495,495 96,96' \
  -stroke '#3d5a80' -strokewidth 4 -draw 'line 96,176 416,176' -draw 'line 96,256 416,256' -draw 'line 96,336 416,336' \
  -stroke none -fill '#e63946' -draw 'rectangle 130,250 170,330' -draw 'rectangle 290,200 330,280' \
  -fill '#2a9d8f' -draw 'rectangle 210,190 250,300' -draw 'rectangle 370,120 410,220' \
  -stroke '#f1faee' -strokewidth 14 -fill none -draw 'path "M 96,380 L 150,300 L 230,330 L 310,230 L 390,160 L 430,130"' \
  -strip PNG32:icons/icon.png
for size in 16 32 128 256 512; do
  convert icons/icon.png -resize ${size}x${size} -strip "$tmp/icon_${size}.png"
done
png2icns icons/icon.icns "$tmp"/icon_16.png "$tmp"/icon_32.png "$tmp"/icon_128.png "$tmp"/icon_256.png "$tmp"/icon_512.png >/dev/null
