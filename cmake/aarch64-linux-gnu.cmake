# Cross build for 64-bit Arm Linux with Debian's cross compiler and the arm64 multiarch
# libraries (scripts/install-cross-deps.sh):
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Headers and libraries of the arm64 packages live in the host's /usr, in their
# multiarch folders; programs (python3, the code generators) are the host's.
# yaml-cpp's arm64 development files are unpacked apart (scripts/install-cross-deps.sh).
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /opt/corvane-cross/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# Test programs run under user-mode emulation.
find_program(QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_AARCH64})
endif()

# The arm64 libraries are found at run time in the system's multiarch folders (on the
# device, and here under qemu); no build-tree search path goes into the binaries.
set(CMAKE_SKIP_BUILD_RPATH ON)
