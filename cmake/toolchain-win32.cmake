set(CMAKE_SYSTEM_PROCESSOR i686)
set(NORVEX_MINGW_TRIPLE i686-w64-mingw32)
set(NORVEX_WINE wine)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
