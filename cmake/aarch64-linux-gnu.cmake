# Cross toolchain for the 64-bit Arm build (scripts/build_arm.sh): Debian's aarch64-linux-gnu
# compilers, and the arm64 builds of the outside libraries from Debian's multiarch packages
# (libpcap-dev:arm64, libgtest-dev:arm64, libgmock-dev:arm64), which live beside the host's
# under /usr. Programs run under qemu-user, with the cross C library as the loader's root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Libraries, CMake packages and pkg-config files of the target come from the arm64 folders only.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# The cross loader must find the cross C library, not the multiarch one (a newer build, which the
# older loader hangs on): its folder comes first; the arm64 outside libraries after it.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu -E
    LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib:/usr/lib/aarch64-linux-gnu)
