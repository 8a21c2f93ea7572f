# Cross build for arm64 boards with Debian's aarch64 cross compiler against a sysroot made by
# scripts/arm64-sysroot.sh (VT_SYSROOT). Tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
# try_compile projects see the sysroot too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VT_SYSROOT)
if(NOT VT_SYSROOT)
  set(VT_SYSROOT $ENV{VT_SYSROOT})
endif()
if(NOT VT_SYSROOT)
  message(FATAL_ERROR "set VT_SYSROOT to the arm64 sysroot (scripts/arm64-sysroot.sh DIR)")
endif()
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_SYSROOT ${VT_SYSROOT})
set(CMAKE_FIND_ROOT_PATH ${VT_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${VT_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR} ${VT_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${VT_SYSROOT}/usr/share/pkgconfig)
# Debian's multiarch library folders inside the sysroot.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# The sysroot's libraries come before the cross compiler's own (-L is searched first): its C
# library and libstdc++ are the release's (Debian 13's libraries need glibc 2.38 and newer), while
# the compiler's older headers still build against them.
set(VT_LINK_DIRS "-L${VT_SYSROOT}/usr/lib/aarch64-linux-gnu -L${VT_SYSROOT}/lib/aarch64-linux-gnu \
-Wl,-rpath-link,${VT_SYSROOT}/lib/aarch64-linux-gnu -Wl,-rpath-link,${VT_SYSROOT}/usr/lib/aarch64-linux-gnu")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${VT_LINK_DIRS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${VT_LINK_DIRS}")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;${VT_SYSROOT})
