"""Draws a QR code printed as text (large, ascii or small form) as a PNG for zbarimg.

usage: text_to_png.py FORM IN.txt OUT.png
"""
import sys

from PIL import Image

form, src, dst = sys.argv[1], sys.argv[2], sys.argv[3]
lines = open(src, encoding="utf-8").read().split("\n")
lines = [l for l in lines if l]
rows = []  # True for a light module
if form in ("large", "ascii"):
    light = "█" if form == "large" else "#"
    for l in lines:
        rows.append([l[i] == light for i in range(0, len(l), 2)])
else:
    upper = {"█": True, "▀": True, "▄": False, " ": False}
    lower = {"█": True, "▀": False, "▄": True, " ": False}
    for l in lines:
        rows.append([upper[c] for c in l])
        rows.append([lower[c] for c in l])
scale = 4
width = max(len(r) for r in rows)
img = Image.new("L", (width * scale, len(rows) * scale), 255)
for y, r in enumerate(rows):
    for x, light in enumerate(r):
        if not light:
            for dy in range(scale):
                for dx in range(scale):
                    img.putpixel((x * scale + dx, y * scale + dy), 0)
img.save(dst)
