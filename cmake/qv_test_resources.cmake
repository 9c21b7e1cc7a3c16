# How many two-device road tests ctest runs at once, sized to the machine.
#
# Each such test runs two devices as processes with real file traffic (on the
# sanitizer tree about 1.5 cores apiece); several on top of each other on a
# small machine let a sender run past its bounds, while one at a time on a
# large one leaves most of its cores idle at the end of a leg. Every road test
# takes one slot of the `two_device_roads` pool (QV_TEST_POOL in
# qv_area.cmake); the pool has one slot per four cores the build may use, and
# never fewer than one: two cores run the roads one at a time, fifteen three at
# once. The file is written at each configure (`make test` configures first),
# so it follows the machine the tests run on; the test presets name it.
set(QV_TWO_DEVICE_ROADS_PER_CORES 4)

function(qv_write_test_resources)
  # nproc honours the CPU affinity and cgroup limits a container sets; the
  # host's count does not.
  execute_process(COMMAND nproc OUTPUT_VARIABLE _cores OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc ERROR_QUIET)
  if(NOT _rc EQUAL 0 OR NOT _cores MATCHES "^[0-9]+$")
    cmake_host_system_information(RESULT _cores QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  # Under the sanitizers each device costs several times more, and three roads
  # at once beside the leg's start let a host miss the signal server's real
  # 10 s registration bound: that tree gives each road twice the cores.
  set(_per ${QV_TWO_DEVICE_ROADS_PER_CORES})
  if(QV_FUZZ)
    math(EXPR _per "${_per} * 2")
  endif()
  math(EXPR _roads "${_cores} / ${_per}")
  if(_roads LESS 1)
    set(_roads 1)
  endif()
  set(_spec "{\n  \"version\": { \"major\": 1, \"minor\": 0 },\n  \"local\": [\n    { \"two_device_roads\": [ { \"id\": \"0\", \"slots\": ${_roads} } ] }\n  ]\n}\n")
  # Rewritten only when it changes, so an unchanged machine reconfigures quietly.
  set(_path "${PROJECT_BINARY_DIR}/test-resources.json")
  set(_old "")
  if(EXISTS "${_path}")
    file(READ "${_path}" _old)
  endif()
  if(NOT _old STREQUAL _spec)
    file(WRITE "${_path}" "${_spec}")
  endif()
  message(STATUS "Two-device road tests at once: ${_roads} (${_cores} cores)")
endfunction()
