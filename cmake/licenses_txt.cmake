# Writes OUT from the Debian copyright files of PACKAGES, one section per package.
# Run at build time: cmake -DOUT=... "-DPACKAGES=a;b" -P licenses_txt.cmake
string(JOIN "\n" text
    "Ostrel's programs are built on the open-source software below. Each section names a"
    "Debian package whose libraries the programs link or compile in, followed by that package's"
    "copyright and licence file."
    "")
foreach(pkg IN LISTS PACKAGES)
  file(READ "/usr/share/doc/${pkg}/copyright" body)
  string(APPEND text "\n================================================================\n"
         "Package: ${pkg}\n\n")
  # Packages of one source share one file (Boost's alone is 2 MB): it is written once.
  string(SHA256 digest "${body}")
  if(DEFINED seen_${digest})
    string(APPEND text "The same copyright file as ${seen_${digest}} above.\n")
    continue()
  endif()
  set(seen_${digest} "${pkg}")
  string(APPEND text "${body}")
  if(NOT body MATCHES "\n$")
    string(APPEND text "\n")
  endif()
endforeach()
# Written beside and renamed into place, so that a reader never sees half a file.
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
