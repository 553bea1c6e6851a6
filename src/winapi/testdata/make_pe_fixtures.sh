#!/bin/sh
# Regenerates the PE fixtures of the PE reader and version resource tests with mingw-w64:
#   versioned.dll  VERSIONINFO 1.2.3.4 with CompanyName under 040904b0, and an RSDS CodeView
#                  debug record (build id, program database name Versioned.PDB)
#   translated.dll CompanyName only under the Translation pair 041d/04e4
#   plain.exe      no resources, no debug directory
# Needs gcc-mingw-w64-x86-64 and binutils-mingw-w64-x86-64.
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cc=x86_64-w64-mingw32-gcc
rc=x86_64-w64-mingw32-windres

printf 'int __stdcall DllMainCRTStartup(void* h, unsigned r, void* p) { return 1; }\n' \
  > "$tmp/dll.c"
printf 'int mainCRTStartup(void) { return 0; }\n' > "$tmp/exe.c"

cat > "$tmp/versioned.rc" <<'RC'
1 VERSIONINFO
FILEVERSION 1,2,3,4
PRODUCTVERSION 5,6,7,8
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "CompanyName", "Ostrel Test Company"
      VALUE "FileDescription", "versioned fixture"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
RC
cat > "$tmp/translated.rc" <<'RC'
1 VERSIONINFO
FILEVERSION 10,0,65535,1
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "041d04e4"
    BEGIN
      VALUE "CompanyName", "Svensk Test"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x41d, 1252
  END
END
RC

flags="-nostdlib -s -Wl,--no-insert-timestamp"
for n in versioned translated; do
  $rc "$tmp/$n.rc" -O coff -o "$tmp/$n.res"
done
$cc $flags -shared -e DllMainCRTStartup "$tmp/dll.c" "$tmp/versioned.res" \
  -Wl,--build-id=0x00112233445566778899aabbccddeeff -Wl,--pdb="$tmp/Versioned.PDB" \
  -o versioned.dll
$cc $flags -shared -e DllMainCRTStartup "$tmp/dll.c" "$tmp/translated.res" -o translated.dll
$cc $flags -e mainCRTStartup "$tmp/exe.c" -o plain.exe
