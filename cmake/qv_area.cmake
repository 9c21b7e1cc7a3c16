# The product's libraries (the core, the shell's GTK-free library, the BLE
# simulation and the fixtures' platforms built on the core) are static, so a
# program takes only the objects it calls. With QV_SHARED_PRODUCT they are
# shared libraries instead: the sanitizer preset turns it on, where the product
# compiles unoptimised and every one of some fifty test programs and fuzz
# targets would otherwise carry its own copy of the whole instrumented core (a
# tree of over 30 GiB, and most of the links' time). The test fixtures stay
# static: they link GoogleTest, which must exist once per program.
option(QV_SHARED_PRODUCT "Build the product's libraries as shared libraries" OFF)
if(QV_SHARED_PRODUCT)
  set(QV_PRODUCT_LIBRARY SHARED)
  # Every test case runs in a process of its own that loads the 375 MB core:
  # a library's calls to its own functions bound when it is linked, not looked
  # up by name at each start, take a fifth off that start (0.26 to 0.21 CPU-s).
  # Data stays bound by name, so a static an inline function defines is still
  # one object across the program.
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " -Wl,-Bsymbolic-functions")
else()
  set(QV_PRODUCT_LIBRARY STATIC)
endif()

# Test code (the test programs, their precompiled header and the shared test
# fixtures) compiles with QV_TEST_CXX_OPTIONS after the build type's flags: both
# presets build it unoptimised (-O0; -g1 in the default one), since its units are
# the largest share of a cold build and their cost is mostly the optimiser's; the
# product's own code keeps the build type's flags, so the tests still exercise
# the optimised core. GCC's garbage collector keeps its defaults: waiting longer
# saved a few percent of a test unit's time for gigabytes more at a many-job
# build's peak (docs/building.md).
#
# With QV_FUZZ the whole tree carries libFuzzer's coverage hooks, but only the
# product's libraries are linked into a fuzz target: test code drops them
# (they are no sanitizer, only counters, and cost a test unit about a sixth
# of its time).
set(QV_TEST_CXX_OPTIONS "" CACHE STRING "Compile options for test code, after the build type's")
# Test code also takes larger unity batches than the product: each test unit
# pays a fixed cost of some 20 s (GoogleTest's, Asio's and the fixtures'
# templates generated and compiled again in every unit), which in batches of 8
# was most of a test program's compile. A program's tests in one unit of up to
# 64 files cost about 0.4x (qv_session_tests, 43 files: 166 CPU-s in 6 units,
# 67 in one); the price is a longer recompile of that unit after an edit.
set(QV_TEST_UNITY_BATCH_SIZE 64 CACHE STRING "Unity batch size of test code")
function(qv_test_code target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${QV_TEST_UNITY_BATCH_SIZE})
  if(QV_TEST_CXX_OPTIONS)
    target_compile_options(${target} PRIVATE ${QV_TEST_CXX_OPTIONS})
  endif()
  if(QV_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

# One precompiled header for every test program, built once in qv_test_pch and
# reused (a copy per program cost about 7 % of a clean build and 1.7 GB). Beyond
# the product's header it holds what most test units include besides: GoogleTest,
# the Asio of the coroutine tests (io_context, timers, TCP, co_spawn) and the
# standard headers of threads, clocks and streams. The shared fixtures
# (qvtesting, qvdesktoptesting) reuse it too: their flags are the test
# programs'.
set(QV_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>
    <boost/asio/awaitable.hpp> <boost/asio/any_io_executor.hpp> <boost/asio/post.hpp>
    <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp>
    <boost/asio/co_spawn.hpp> <boost/asio/use_awaitable.hpp>
    <coroutine> <chrono> <thread> <variant> <unordered_map> <sstream> <fstream> <span>
    <expected> <deque> <set> <array> <condition_variable> <future>)
function(qv_use_test_pch program)
  if(NOT QV_PCH)
    return()
  endif()
  if(NOT TARGET qv_test_pch)
    add_library(qv_test_pch OBJECT ${PROJECT_SOURCE_DIR}/testing/test_pch.cpp)
    target_link_libraries(qv_test_pch PRIVATE qvcore GTest::gtest GTest::gmock)
    qv_test_code(qv_test_pch)
    qv_use_pch(qv_test_pch ${QV_PCH_TEST})
  endif()
  target_precompile_headers(${program} REUSE_FROM qv_test_pch)
endfunction()

# A test's bound in seconds. The sanitizer preset doubles it: its product is
# unoptimised, and its slowest process tests (a 2,000-file send whose receiver
# is killed twenty times) take some 220 s of the 300 on a busy machine.
set(QV_TEST_TIMEOUT 300 CACHE STRING "ctest's bound for one GoogleTest case, in seconds")

# Each area folder under core/ adds its sources to libqvcore and builds its tests
# (files ending in _test.cpp) into one test program of its own, so areas can be
# worked on side by side without touching a shared list. Tests that open sockets
# on loopback (files ending in _net_test.cpp) go into a second program labelled
# `net`; the rest are labelled `unit`.
#
# A program whose tests each run two devices with real file traffic sets
# QV_TEST_POOL (a pool of cmake/qv_test_resources.cmake) before the call: each
# of its tests then takes one slot of that pool (ctest's RESOURCE_GROUPS), so
# only as many run at once as the machine has room for, beside the other tests.
# On a loaded small machine (a sanitizer leg on two cores) that is one at a
# time: two at once there let a 400-file send over the data channel run past its
# sender's bound.
# Not by PROCESSORS: ctest keeps no slots free for a test that needs several,
# so such a test starts only when that many happen to be free at once, which
# on a busy leg is at its end; with four (all that two cores have) it waited
# for the window test, which holds a slot for most of the optimised leg, and
# in both legs such tests ran one at a time at the end with the cores mostly
# idle.
#
# A program whose tests mostly wait on other processes (hosts in network
# namespaces walking through real bounds) sets QV_TEST_COST (seconds, about
# its slowest test's): ctest starts the costliest tests first, so in a fresh
# tree, which has no timings of its own yet, they no longer come last and
# leave the other -j slots idle at the end. An area sets QV_NET_TEST_COST for
# its `net` program alone.
function(qv_area_tests program label)
  if(NOT DEFINED QV_TEST_PROCESSORS)
    set(QV_TEST_PROCESSORS 1)
  endif()
  if(NOT DEFINED QV_TEST_COST)
    set(QV_TEST_COST 0)
  endif()
  add_executable(${program} ${ARGN})
  target_link_libraries(${program} PRIVATE qvcore qvtesting GTest::gtest GTest::gmock)
  qv_test_code(${program})
  qv_use_test_pch(${program})
  # ChildProcess.* are the bodies other tests re-run in a child process
  # (testing/child_process.h); on their own they only skip.
  set(_pool "")
  if(DEFINED QV_TEST_POOL)
    set(_pool RESOURCE_GROUPS ${QV_TEST_POOL}:1)
  endif()
  gtest_discover_tests(${program}
    TEST_FILTER "-ChildProcess.*"
    PROPERTIES LABELS ${label} TIMEOUT ${QV_TEST_TIMEOUT} PROCESSORS ${QV_TEST_PROCESSORS} COST ${QV_TEST_COST}
               ENVIRONMENT "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${_pool}
    DISCOVERY_TIMEOUT 60)
endfunction()

# Adds the folder's sources to `lib` and builds its tests into
# ${prefix}_${name}_tests (and ${prefix}_${name}_net_tests), linked with `lib`.
function(qv_library_area lib prefix name)
  file(GLOB_RECURSE _all CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(_src "")
  set(_tests "")
  set(_net_tests "")
  foreach(f IN LISTS _all)
    if(f MATCHES "_net_test\\.cpp$")
      list(APPEND _net_tests "${f}")
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND _tests "${f}")
    else()
      list(APPEND _src "${f}")
    endif()
  endforeach()
  if(_src)
    target_sources(${lib} PRIVATE ${_src})
  endif()
  if(QV_BUILD_TESTS AND _tests)
    qv_area_tests(${prefix}_${name}_tests unit ${_tests})
    target_link_libraries(${prefix}_${name}_tests PRIVATE ${lib} ${ARGN})
  endif()
  if(QV_BUILD_TESTS AND _net_tests)
    if(DEFINED QV_NET_TEST_COST)
      set(QV_TEST_COST ${QV_NET_TEST_COST})
    endif()
    qv_area_tests(${prefix}_${name}_net_tests net ${_net_tests})
    target_link_libraries(${prefix}_${name}_net_tests PRIVATE ${lib} ${ARGN})
  endif()
endfunction()

function(qv_area name)
  qv_library_area(qvcore qv ${name})
endfunction()
