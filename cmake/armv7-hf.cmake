# ARMv7-A hard-float Linux with Debian's cross compiler; tests run in qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7-a)
set(QZ_ARM_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${QZ_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QZ_ARM_TRIPLE}-g++)
# The baseline is Debian's armhf: ARMv7-A, Thumb-2, VFPv3-D16, no NEON, so the
# library runs on every ARMv7-A hard-float core. -DQZ_ARM_NEON=ON lets the
# compiler vectorise the integer loops with NEON (same output bits); such a
# library needs a core with NEON.
if(QZ_ARM_NEON)
  set(QZ_ARM_FPU neon-vfpv4)
else()
  set(QZ_ARM_FPU vfpv3-d16)
endif()
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=${QZ_ARM_FPU} -mfloat-abi=hard -mthumb")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=${QZ_ARM_FPU} -mfloat-abi=hard -mthumb")
set(CMAKE_FIND_ROOT_PATH /usr/${QZ_ARM_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/${QZ_ARM_TRIPLE})
