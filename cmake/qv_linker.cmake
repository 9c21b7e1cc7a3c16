# Link through mold when it is installed (off with -DQV_FAST_LINKER=OFF). Every
# test program links the whole core with its debug info, about 200 MB each: GNU
# ld spends most of a warm build on those links (29 s wall for one on a loaded
# machine, mold 4.5 s), and the compiler cache cannot help with a link.
option(QV_FAST_LINKER "Link with mold when it is on the PATH" ON)
find_program(QV_MOLD_PROGRAM mold)
if(QV_FAST_LINKER AND QV_MOLD_PROGRAM)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=mold" QV_LINKER_TAKES_MOLD)
  if(QV_LINKER_TAKES_MOLD)
    add_link_options("-fuse-ld=mold")
    message(STATUS "Linking with ${QV_MOLD_PROGRAM}")
  endif()
endif()
