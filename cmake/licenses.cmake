# Licenses.txt beside the programs: the copyright and licence file that Debian ships for each
# package (/usr/share/doc/<package>/copyright) whose libraries ostreld, ostrel or Brackwood link,
# or whose headers and static archives they compile in. This is the one list of those packages;
# the tray test checks it against what the built programs link.
set(LK_LICENSE_PACKAGES
    # linked
    libargon2-1 libatk1.0-0 libboost-url1.81.0 libc6 libcairo-gobject2 libcairo2 libexpat1
    libfmt9 libgcc-s1 libgdk-pixbuf-2.0-0 libglib2.0-0 libgssapi-krb5-2 libgtk-3-0 libharfbuzz0b
    libidn2-0 libjavascriptcoregtk-4.1-0 libnftables1 libnghttp2-14 libpacparser1
    libpango-1.0-0 libpangocairo-1.0-0 libpng16-16 libqrencode4 libsodium23 libsoup-3.0-0 libssl3
    libstdc++6 libsystemd0 libtss2-esys-3.0.2-0 libtss2-mu0 libtss2-rc0 libtss2-tctildr0
    libutf8proc2 libwebkit2gtk-4.1-0 libx11-6 libyaml-cpp0.7 libzstd1 zlib1g
    # compiled in: Boost's header libraries, RapidJSON, GCC's libbacktrace
    libboost1.81-dev rapidjson-dev libgcc-12-dev)

set(lk_licenses_txt "${CMAKE_BINARY_DIR}/bin/Licenses.txt")
set(lk_license_files "")
foreach(pkg IN LISTS LK_LICENSE_PACKAGES)
  if(NOT EXISTS "/usr/share/doc/${pkg}/copyright")
    message(FATAL_ERROR "Licenses.txt: /usr/share/doc/${pkg}/copyright is missing (install ${pkg})")
  endif()
  list(APPEND lk_license_files "/usr/share/doc/${pkg}/copyright")
endforeach()
add_custom_command(OUTPUT "${lk_licenses_txt}"
    COMMAND "${CMAKE_COMMAND}" "-DOUT=${lk_licenses_txt}" "-DPACKAGES=${LK_LICENSE_PACKAGES}"
            -P "${CMAKE_SOURCE_DIR}/cmake/licenses_txt.cmake"
    DEPENDS ${lk_license_files} "${CMAKE_SOURCE_DIR}/cmake/licenses_txt.cmake"
            "${CMAKE_SOURCE_DIR}/cmake/licenses.cmake"
    COMMENT "Writing Licenses.txt" VERBATIM)
add_custom_target(lk_licenses ALL DEPENDS "${lk_licenses_txt}")
