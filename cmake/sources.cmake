# The program's sources but its entry point, relative to the project's root:
# one list for the program's own build and the fuzz targets'.
set(LUMPFORGE_CORE_SOURCES
  mylib/mylib.cpp
  host/names.cpp
  host/search.cpp
  host/streams.cpp
  wad/wad.cpp
  wad/lump.cpp
  wad/share.cpp
  driver/args.cpp
  driver/files.cpp
  driver/merge.cpp
  driver/depfile.cpp
  check/check.cpp
  list/list.cpp)
# One back end for the host being built for.
if(WIN32)
  list(APPEND LUMPFORGE_CORE_SOURCES host/win32/host_win32.cpp)
else()
  list(APPEND LUMPFORGE_CORE_SOURCES host/posix/host_posix.cpp)
endif()
