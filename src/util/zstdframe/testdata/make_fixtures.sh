#!/bin/sh
# Regenerates the fixtures of zstdframe_test.cc with the zstd command-line tool.
set -eu
cd "$(dirname "$0")"
text() { python3 -c "import sys; sys.stdout.write(''.join('line %06d of the map\n' % i for i in range(5000))[:$1])"; }
for n in 99999 100000 100001; do
  text $n > /tmp/zstdframe_$n
  zstd -q -f -19 /tmp/zstdframe_$n -o size_$n.zst
  rm /tmp/zstdframe_$n
done
# The size is known to the tool but left out of the frame header.
text 100000 > /tmp/zstdframe_nosize
zstd -q -f --no-content-size /tmp/zstdframe_nosize -o nosize.zst
rm /tmp/zstdframe_nosize
# A checksum that does not match: the last byte of the frame is its checksum's.
python3 -c "import sys; b = bytearray(open('size_100000.zst','rb').read()); b[-1] ^= 0xff; open('badchecksum.zst','wb').write(b)"
# Two frames back to back.
printf 'hello ' > /tmp/zstdframe_a && printf 'world\n' > /tmp/zstdframe_b
zstd -q -c /tmp/zstdframe_a > concat.zst && zstd -q -c /tmp/zstdframe_b >> concat.zst
rm /tmp/zstdframe_a /tmp/zstdframe_b
# 64 MiB of zeros from a pipe: no content size, a 128 KiB window, two kilobytes.
head -c 67108864 /dev/zero | zstd -q -c --zstd=wlog=17 > bomb.zst
# Hand-made: a header that claims 1 TiB (frame content size 2^40, 1 KiB window) followed by one
# raw block of 5 bytes.
printf '\050\265\057\375\300\000\000\000\000\000\000\001\000\000\051\000\000hello' > hugeheader.zst
