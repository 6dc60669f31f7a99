set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(NORVEX_MINGW_TRIPLE x86_64-w64-mingw32)
set(NORVEX_WINE /usr/lib/wine/wine64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
