# Build conventions shared by every directory under src/.
#
# A directory is one module: a static library of its *.cc files, one GoogleTest binary of its
# *_test.cc files, and (in the test flavour built with clang) one libFuzzer binary per *_fuzz.cc
# file. Its CMakeLists.txt holds a single call:
#
#   lk_module(DEPS base util/eventbus LIBS lk::zstd)
#
# DEPS name other module directories (relative to src/); LIBS name external targets.
# TEST_LIBS are linked into the test binary only. TSAN also builds the tests under ThreadSanitizer:
# for the modules whose tests run threads (a suite on one thread gives ThreadSanitizer nothing to
# check; it runs in the sanitizer build all the same).
# PROGRAM NAME builds main.cc of the directory into the executable NAME.
# COST SECONDS is the test binary's usual run time when it is long: ctest starts the costliest
# tests first, and a fresh build directory has no measured times to order them by.
# ALONE Suite.Name SECONDS ... runs each named test of the binary as its own ctest entry
# (module/Suite.Name) with that cost, beside the rest of the binary: a test that mostly waits on
# protocol timers no longer holds the module's entry to its length.
# NO_UNITY FILE ... compiles those files (or glob patterns, such as *_test.cc) on their own where
# the flavour builds unity batches (CMAKE_UNITY_BUILD): their file-local names collide with another
# file's of the module.

set(LK_SRC "${CMAKE_SOURCE_DIR}/src")
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(OpenSSL 3.0 REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
# libcbor: a reference decoder for the CBOR codec's tests only (a build package, since every flavour configures it).
pkg_check_modules(LIBCBOR REQUIRED IMPORTED_TARGET libcbor)
# tpm2-tss: ESAPI over a TCTI of our own, the marshalling helpers, and the TCTI loader the TBS
# stand-in opens the configured TPM with.
pkg_check_modules(TSS2 REQUIRED IMPORTED_TARGET tss2-esys tss2-mu tss2-rc tss2-tctildr)
# yaml-cpp: the kubeconfig files the configure command edits.
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
# GTK 3 on X11: the window layer of the tray program (windows, message loop, dialogs, clipboard,
# monitors), with Xlib for the root window's resources (Xft.dpi).
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0 gdk-x11-3.0 x11)

add_library(lk::fmt ALIAS fmt::fmt)
add_library(lk::sodium ALIAS PkgConfig::SODIUM)
add_library(lk::zstd ALIAS PkgConfig::ZSTD)
add_library(lk::nghttp2 ALIAS PkgConfig::NGHTTP2)
add_library(lk::expat ALIAS PkgConfig::EXPAT)
add_library(lk::libcbor ALIAS PkgConfig::LIBCBOR)
add_library(lk::argon2 ALIAS PkgConfig::ARGON2)
add_library(lk::tss2 ALIAS PkgConfig::TSS2)
add_library(lk::yamlcpp ALIAS PkgConfig::YAMLCPP)
add_library(lk::gtk3 ALIAS PkgConfig::GTK3)
add_library(lk_boost INTERFACE)
target_link_libraries(lk_boost INTERFACE Boost::headers Boost::url)
target_compile_definitions(lk_boost INTERFACE BOOST_ALL_NO_LIB BOOST_ASIO_NO_DEPRECATED)
add_library(lk::boost ALIAS lk_boost)
add_library(lk_openssl INTERFACE)
target_link_libraries(lk_openssl INTERFACE OpenSSL::SSL OpenSSL::Crypto)
add_library(lk::openssl ALIAS lk_openssl)
# Stack traces with file and line through libbacktrace (linked by Boost.Stacktrace's backtrace flavour).
# libbacktrace ships inside GCC's own directory; ask g++ where, so clang builds find it too.
execute_process(COMMAND g++ -print-file-name=libbacktrace.a OUTPUT_VARIABLE LK_BACKTRACE_LIB
    OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND g++ -print-file-name=include OUTPUT_VARIABLE LK_GCC_INCLUDE
    OUTPUT_STRIP_TRAILING_WHITESPACE)
add_library(lk_stacktrace INTERFACE)
target_compile_definitions(lk_stacktrace INTERFACE BOOST_STACKTRACE_USE_BACKTRACE
    BOOST_STACKTRACE_BACKTRACE_INCLUDE_FILE=<${LK_GCC_INCLUDE}/backtrace.h>)
target_link_libraries(lk_stacktrace INTERFACE Boost::headers "${LK_BACKTRACE_LIB}" dl)
add_library(lk::stacktrace ALIAS lk_stacktrace)

# Flags of each flavour, for our code and the test binaries.
set(LK_WARN -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports "may be used uninitialized" inside libstdc++'s optional/variant/vector at some
  # optimisation levels (false positives that differ between flavours); keep it a warning.
  list(APPEND LK_WARN -Wno-error=maybe-uninitialized)
  # In a unity batch the module's .cc files are included files, where GCC takes a class of one
  # with a member of that file's anonymous namespace for a header's class that leaks it.
  if(CMAKE_UNITY_BUILD)
    list(APPEND LK_WARN -Wno-subobject-linkage)
  endif()
endif()
# Compile time is spent almost wholly in code generation for the instantiated templates, so the
# flavours that only run tests build unoptimised where that costs the tests little: the sanitizers
# find the same faults at -O0, at well under half the compile time.
set(LK_COMPILE "")
set(LK_LINK "")
set(LK_TEST_COMPILE "")  # for the test binaries' own files, after LK_COMPILE
set(LK_FUZZ FALSE)       # the flavour builds the fuzzers beside the tests
if(LK_FLAVOR STREQUAL "test")
  set(LK_COMPILE -O0 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all)
  # Unoptimised sanitizer code carries some 200 MB of static check data full of pointers; in a
  # position-independent program the loader relocates (and so copies) all of it at every start,
  # which made each start of a daemon cost half a second. Fixed addresses need no relocation.
  set(LK_LINK -fsanitize=address,undefined -no-pie)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Built with clang, the same sanitizer build serves the fuzzers: the libraries carry the
    # coverage the fuzzers steer by, which costs the test binaries little.
    # libstdc++ 12 gates <expected> on the C++20 concepts level, which clang 16 implements but
    # does not yet announce.
    list(APPEND LK_COMPILE -fsanitize=fuzzer-no-link -Wno-macro-redefined -D__cpp_concepts=202002L)
    set(LK_FUZZ TRUE)
  endif()
elseif(LK_FLAVOR STREQUAL "release")
  set(LK_COMPILE -O2 -g1)
elseif(LK_FLAVOR STREQUAL "tsan")
  # The code under test stays optimised: unoptimised code runs several times slower under
  # ThreadSanitizer, and its races are the ones that matter.
  set(LK_COMPILE -O1 -g -fno-omit-frame-pointer -fsanitize=thread)
  set(LK_TEST_COMPILE -O0)
  set(LK_LINK -fsanitize=thread)
else()
  message(FATAL_ERROR "unknown LK_FLAVOR ${LK_FLAVOR}")
endif()
# The flavours' own flags decide optimisation and debug information, not the build type's.
if(NOT LK_FLAVOR STREQUAL "release")
  set(CMAKE_C_FLAGS_DEBUG "")
  set(CMAKE_CXX_FLAGS_DEBUG "")
endif()
add_compile_options(${LK_COMPILE})
# The sanitizer flavours' programs carry full debug information for the sanitizers' reports;
# compressed, the test and fuzz binaries take about a third of the disk.
if(NOT LK_FLAVOR STREQUAL "release")
  list(APPEND LK_LINK -Wl,--compress-debug-sections=zlib)
endif()
add_link_options(${LK_LINK} -fuse-ld=mold)

function(_lk_dep_targets out)
  set(res "")
  foreach(d ${ARGN})
    string(REPLACE "/" "_" t "${d}")
    list(APPEND res "lk_${t}")
  endforeach()
  set(${out} ${res} PARENT_SCOPE)
endfunction()

function(lk_module)
  cmake_parse_arguments(M "TSAN" "PROGRAM;COST" "DEPS;LIBS;TEST_LIBS;TEST_DEPS;ALONE;NO_UNITY" ${ARGN})
  file(RELATIVE_PATH rel "${LK_SRC}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" name "${rel}")
  string(REGEX REPLACE "/.*" "" top "${rel}")
  set(lib "lk_${name}")

  file(GLOB all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  set(srcs "")
  set(tests "")
  set(fuzzers "")
  foreach(f ${all})
    get_filename_component(base "${f}" NAME)
    if(base MATCHES "_test\\.cc$")
      list(APPEND tests "${f}")
    elseif(base MATCHES "_fuzz\\.cc$")
      list(APPEND fuzzers "${f}")
    elseif(base STREQUAL "main.cc")
    else()
      list(APPEND srcs "${f}")
    endif()
  endforeach()

  foreach(pattern ${M_NO_UNITY})
    file(GLOB matched "${CMAKE_CURRENT_SOURCE_DIR}/${pattern}")
    if(NOT matched)
      message(FATAL_ERROR "${rel}: NO_UNITY ${pattern} names no file")
    endif()
    set_source_files_properties(${matched} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()

  _lk_dep_targets(deps ${M_DEPS})
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_compile_options(${lib} PRIVATE ${LK_WARN})
    target_include_directories(${lib} PUBLIC "${LK_SRC}")
    target_link_libraries(${lib} PUBLIC ${deps} ${M_LIBS} Threads::Threads)
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE "${LK_SRC}")
    target_link_libraries(${lib} INTERFACE ${deps} ${M_LIBS} Threads::Threads)
  endif()

  if(M_PROGRAM)
    add_executable(${M_PROGRAM} "${CMAKE_CURRENT_SOURCE_DIR}/main.cc")
    target_compile_options(${M_PROGRAM} PRIVATE ${LK_WARN})
    target_link_libraries(${M_PROGRAM} PRIVATE ${lib})
    lk_build_record(${M_PROGRAM} "${rel}")
  endif()

  set(want_tests TRUE)
  if(LK_FLAVOR STREQUAL "release")
    set(want_tests FALSE)
  elseif(LK_FLAVOR STREQUAL "tsan" AND NOT M_TSAN)
    set(want_tests FALSE)
  endif()
  if(tests AND want_tests)
    _lk_dep_targets(tdeps ${M_TEST_DEPS})
    add_executable(${name}_test ${tests})
    target_compile_options(${name}_test PRIVATE ${LK_WARN} ${LK_TEST_COMPILE})
    target_compile_definitions(${name}_test PRIVATE
        LK_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
        LK_BINDIR="${CMAKE_BINARY_DIR}/bin")
    target_link_libraries(${name}_test PRIVATE ${lib} ${tdeps} ${M_TEST_LIBS}
        GTest::gmock GTest::gtest_main)
    lk_build_record(${name}_test "${rel}")
    # A module's tests may run its program (from LK_BINDIR): build it whenever they are built.
    if(M_PROGRAM)
      add_dependencies(${name}_test ${M_PROGRAM})
    endif()
    # ALONE comes in pairs: a test's full name, then its cost.
    set(alone_names "")
    set(alone_costs "")
    list(LENGTH M_ALONE n_alone)
    if(n_alone GREATER 0)
      math(EXPR odd "${n_alone} % 2")
      if(odd)
        message(FATAL_ERROR "${rel}: ALONE takes pairs of a test name and its cost")
      endif()
      math(EXPR last "${n_alone} - 1")
      foreach(i RANGE 0 ${last} 2)
        math(EXPR j "${i} + 1")
        list(GET M_ALONE ${i} t)
        list(GET M_ALONE ${j} c)
        list(APPEND alone_names "${t}")
        list(APPEND alone_costs "${c}")
      endforeach()
    endif()
    set(rest_args "")
    if(alone_names)
      list(JOIN alone_names ":" excluded)
      set(rest_args "--gtest_filter=-${excluded}")
    endif()
    add_test(NAME ${rel} COMMAND ${name}_test ${rest_args})
    set_property(GLOBAL APPEND PROPERTY LK_TEST_TARGETS ${name}_test)
    set_tests_properties(${rel} PROPERTIES LABELS "${top}" TIMEOUT 600
        WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
    if(M_COST)
      set_tests_properties(${rel} PROPERTIES COST ${M_COST})
    endif()
    set(test_names ${rel})
    foreach(t c IN ZIP_LISTS alone_names alone_costs)
      add_test(NAME ${rel}/${t} COMMAND ${name}_test --gtest_filter=${t})
      # A renamed test would leave the filter matching nothing, which gtest counts as a pass.
      set_tests_properties(${rel}/${t} PROPERTIES LABELS "${top}" TIMEOUT 600 COST ${c}
          WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
          FAIL_REGULAR_EXPRESSION "Running 0 tests from")
      list(APPEND test_names ${rel}/${t})
    endforeach()
    if(LK_FLAVOR STREQUAL "tsan")
      # GLib's slice allocator hands blocks between threads under futex locks that
      # ThreadSanitizer does not see; plain malloc it does.
      set_tests_properties(${test_names} PROPERTIES ENVIRONMENT "G_SLICE=always-malloc")
    endif()
  endif()

  if(fuzzers AND LK_FUZZ)
    foreach(f ${fuzzers})
      get_filename_component(stem "${f}" NAME_WE)
      set(exe "fuzz_${name}_${stem}")
      string(REGEX REPLACE "_fuzz$" "" exe "${exe}")
      add_executable(${exe} "${f}")
      set_property(GLOBAL APPEND PROPERTY LK_FUZZ_TARGETS ${exe})
      target_link_libraries(${exe} PRIVATE ${lib})
      target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
      lk_build_record(${exe} "${rel}")
      # Seed inputs, when the module has any, sit in testdata/fuzz.
      file(WRITE "${CMAKE_BINARY_DIR}/fuzzers/${exe}.seeds" "${CMAKE_CURRENT_SOURCE_DIR}/testdata/fuzz")
      set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzzers")
    endforeach()
  endif()
endfunction()

# The build record, captured at configure time and embedded in every executable between two
# 16-byte markers, so that a program can also find it by reading its own file.
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    OUTPUT_VARIABLE LK_VCS_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git log -1 --format=%cd --date=format-local:%Y-%m-%dT%H:%M:%SZ
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    OUTPUT_VARIABLE LK_VCS_TIME OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git status --porcelain --untracked-files=no
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    OUTPUT_VARIABLE lk_vcs_status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
    RESULT_VARIABLE lk_vcs_status_rc)
if(lk_vcs_status_rc EQUAL 0 AND LK_VCS_REVISION)
  if(lk_vcs_status)
    set(LK_VCS_MODIFIED "true")
  else()
    set(LK_VCS_MODIFIED "false")
  endif()
else()
  set(LK_VCS_MODIFIED "")
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(LK_COMPILER "g++")
elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(LK_COMPILER "clang++")
else()
  set(LK_COMPILER "${CMAKE_CXX_COMPILER_ID}")
endif()
set(LK_COMPILER_VERSION "${CMAKE_CXX_COMPILER_VERSION}")
set(LK_MODULE_PATH "ostrel")

# Adds the build record of main package path `mainpath` to executable `target`.
function(lk_build_record target mainpath)
  set(LK_MAIN_PATH "${LK_MODULE_PATH}/${mainpath}")
  set(out "${CMAKE_BINARY_DIR}/gen/buildrecord/${target}.cc")
  configure_file("${CMAKE_SOURCE_DIR}/cmake/buildrecord.cc.in" "${out}" @ONLY)
  target_sources(${target} PRIVATE "${out}")
  # The record changes with every commit: kept out of unity batches, only it is compiled again.
  set_source_files_properties("${out}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
