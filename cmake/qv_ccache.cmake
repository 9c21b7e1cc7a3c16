# Compile through ccache when it is installed (off with -DQV_CCACHE=OFF). A plain
# -DCMAKE_CXX_COMPILER_LAUNCHER=ccache is taken over too, so every build uses the
# tree's own settings.
#
# The settings live in cmake/ccache.conf and reach ccache as its CCACHE_*
# variables (base_dir as CCACHE_BASEDIR, hash_dir = false as CCACHE_NOHASHDIR,
# ...), which override only those settings: the machine's and the user's own
# ccache.conf (cache folder, size) stay in force, which CCACHE_CONFIGPATH would
# replace.
# __FILE__ and std::source_location (GoogleTest's assertion sites, the crash
# entry) name sources relative to the tree. The unity build includes each
# source by its absolute path, so without this every test unit's preprocessed
# text would hold the checkout's own folder, and a fresh clone in another
# folder would never hit the cache on one.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)

option(QV_CCACHE "Compile through ccache when it is on the PATH" ON)
find_program(QV_CCACHE_PROGRAM ccache)
if(QV_CCACHE AND QV_CCACHE_PROGRAM
   AND (NOT CMAKE_CXX_COMPILER_LAUNCHER OR CMAKE_CXX_COMPILER_LAUNCHER MATCHES "(^|/)ccache$"))
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/ccache.conf
                                                                 ${PROJECT_SOURCE_DIR}/cmake/ccache_launch.sh)
  file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/ccache.conf _qv_ccache_lines REGEX "^[a-z_]+[ \t]*=")
  # The folder holding the source tree: a developer's tree and CI's clone in
  # another folder each lie under their own base_dir, so the paths ccache hashes
  # (made relative to the build folder inside the tree) are the same in both.
  cmake_path(GET PROJECT_SOURCE_DIR PARENT_PATH _qv_ccache_base)
  set(_qv_ccache_env "CCACHE_BASEDIR=${_qv_ccache_base}")
  foreach(_line IN LISTS _qv_ccache_lines)
    string(REGEX MATCH "^([a-z_]+)[ \t]*=[ \t]*(.*[^ \t])" _ "${_line}")
    string(TOUPPER "${CMAKE_MATCH_1}" _key)
    string(REPLACE "_" "" _key "${_key}")
    # The one setting whose variable ccache does not spell that way.
    if(_key STREQUAL "PCHEXTERNALCHECKSUM")
      set(_key "PCH_EXTSUM")
    endif()
    if(CMAKE_MATCH_2 STREQUAL "false")
      list(APPEND _qv_ccache_env "CCACHE_NO${_key}=1")
    elseif(CMAKE_MATCH_2 STREQUAL "true")
      list(APPEND _qv_ccache_env "CCACHE_${_key}=1")
    else()
      list(APPEND _qv_ccache_env "CCACHE_${_key}=${CMAKE_MATCH_2}")
    endif()
  endforeach()
  # cmake/ccache_launch.sh runs ccache and fingerprints each precompiled
  # header it makes (pch_external_checksum in cmake/ccache.conf).
  list(APPEND _qv_ccache_env "QV_TREE=${PROJECT_SOURCE_DIR}")
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${_qv_ccache_env} sh
      ${PROJECT_SOURCE_DIR}/cmake/ccache_launch.sh ${QV_CCACHE_PROGRAM})
  message(STATUS "Compiling through ccache: ${_qv_ccache_env}")
endif()
