# Each area folder under core/ adds its sources to libqvcore and builds its tests
# (files ending in _test.cpp) into one test program of its own, so areas can be
# worked on side by side without touching a shared list.
function(qv_area name)
  file(GLOB_RECURSE _all CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(_src "")
  set(_tests "")
  foreach(f IN LISTS _all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND _tests "${f}")
    else()
      list(APPEND _src "${f}")
    endif()
  endforeach()
  if(_src)
    target_sources(qvcore PRIVATE ${_src})
  endif()
  if(QV_BUILD_TESTS AND _tests)
    add_executable(qv_${name}_tests ${_tests})
    target_link_libraries(qv_${name}_tests PRIVATE qvcore qvtesting GTest::gtest GTest::gmock)
    qv_use_pch(qv_${name}_tests <gtest/gtest.h>)
    # ChildProcess.* are the bodies other tests re-run in a child process
    # (testing/child_process.h); on their own they only skip.
    gtest_discover_tests(qv_${name}_tests
      TEST_FILTER "-ChildProcess.*"
      PROPERTIES LABELS unit
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
