# Link through mold when it is installed (off with -DQV_FAST_LINKER=OFF). Every
# test program links the whole core with its debug info, about 200 MB each: GNU
# ld spends most of a warm build on those links (29 s wall for one on a loaded
# machine, mold 4.5 s), and the compiler cache cannot help with a link.
include(CheckLinkerFlag)
option(QV_FAST_LINKER "Link with mold when it is on the PATH" ON)
find_program(QV_MOLD_PROGRAM mold)
if(QV_FAST_LINKER AND QV_MOLD_PROGRAM)
  check_linker_flag(CXX "-fuse-ld=mold" QV_LINKER_TAKES_MOLD)
  if(QV_LINKER_TAKES_MOLD)
    add_link_options("-fuse-ld=mold")
    message(STATUS "Linking with ${QV_MOLD_PROGRAM}")
  endif()
endif()

# Every test program carries the whole core's debug info, mostly its long
# template names: about 230 MB each and over 15 GiB for one tree, enough to
# fill a build machine's disk when a tree or two are already there. Compressed
# at the link (which gdb and the sanitizers' symbolizer read as they are) a
# program is under half that. zstd where the linker has it: on two cores a
# link took 1.34 s with it against 1.92 s with zlib and 1.14 s uncompressed,
# and its output is a tenth smaller than zlib's.
check_linker_flag(CXX "-Wl,--compress-debug-sections=zstd" QV_LINKER_COMPRESSES_ZSTD)
if(QV_LINKER_COMPRESSES_ZSTD)
  add_link_options("-Wl,--compress-debug-sections=zstd")
else()
  check_linker_flag(CXX "-Wl,--compress-debug-sections=zlib" QV_LINKER_COMPRESSES_ZLIB)
  if(QV_LINKER_COMPRESSES_ZLIB)
    add_link_options("-Wl,--compress-debug-sections=zlib")
  endif()
endif()
