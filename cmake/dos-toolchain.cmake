# Builds the program for 16-bit DOS: clang emits real-mode code for a 386 and GNU ld links it
# into a .COM file. There is no C or C++ library; src/platform/dos supplies what the code uses.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(QUELVANT_DOS ON)

find_program(QUELVANT_DOS_CXX NAMES clang++ clang++-14 REQUIRED)
find_program(QUELVANT_DOS_LINKER NAMES ld.bfd ld REQUIRED)
find_program(QUELVANT_DOS_OBJCOPY NAMES objcopy REQUIRED)
find_program(QUELVANT_DOS_NM NAMES nm REQUIRED)
set(CMAKE_CXX_COMPILER "${QUELVANT_DOS_CXX}")
set(CMAKE_LINKER "${QUELVANT_DOS_LINKER}")

set(CMAKE_CXX_FLAGS_INIT
    "-m16 -march=i386 -ffreestanding -fno-exceptions -fno-rtti -fno-pic \
-fno-asynchronous-unwind-tables -fno-threadsafe-statics -fno-stack-protector -nostdinc \
-ffunction-sections -fdata-sections")
# Nothing can be linked before the linker script is known; the compiler checks stop at objects.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
