# Builds the program for 64-bit Windows with Debian's mingw-w64 cross compiler, statically
# linked, so that quelvant.exe needs nothing but the DLLs every Windows has.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUELVANT_WINDOWS ON)

find_program(QUELVANT_MINGW_CXX NAMES x86_64-w64-mingw32-g++ x86_64-w64-mingw32-g++-win32
    REQUIRED)
set(CMAKE_CXX_COMPILER "${QUELVANT_MINGW_CXX}")

# Libraries and headers from the cross compiler's own tree; programs (mandoc) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
