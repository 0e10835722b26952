# How this machine runs the 32-bit x86 test programs (the unit tests, the allocator's fuzz target),
# decided by trying once per tree: a tiny -m32 probe is built with the tree's compiler and run
# natively; when the machine refuses it (some kernels run no 32-bit program at all), it is run under
# qemu-i386. The choice sets CMAKE_CROSSCOMPILING_EMULATOR, which add_test, gtest_discover_tests
# and the launchers that host32_launcher writes put in front of every test program; natively it is empty.
#
# Under the emulator LeakSanitizer cannot stop the process's threads (qemu-user has no ptrace for
# its guest) and hangs at exit, so sanitizer builds run there with detect_leaks=0. AddressSanitizer
# sees a 32-bit kernel there and covers addresses up to 0xBFFFFFFF only, while qemu hands out the
# top gigabyte once the space below the shadow is used up: its quarantine of freed memory is held
# to 64 MB, so that a long run (the allocator's fuzzer) stays where it is covered.

function(host32_probe)
  if(DEFINED CACHE{HOST32_RUNNER})
    return()
  endif()
  set(probe_dir ${CMAKE_BINARY_DIR}/host32-probe)
  file(WRITE ${probe_dir}/probe.cpp
    "#include <cstdio>\nint main() { std::printf(\"%u\", unsigned(sizeof(void*) * 8)); return 0; }\n")
  try_compile(built ${probe_dir}/build ${probe_dir}/probe.cpp
    COMPILE_DEFINITIONS -m32 LINK_OPTIONS -m32
    OUTPUT_VARIABLE compile_output COPY_FILE ${probe_dir}/probe)
  if(NOT built)
    message(FATAL_ERROR "cannot build a 32-bit x86 program (-m32) with ${CMAKE_CXX_COMPILER}: "
      "install the multilib packages with tools/install-deps.sh\n${compile_output}")
  endif()

  execute_process(COMMAND ${probe_dir}/probe OUTPUT_VARIABLE native RESULT_VARIABLE native_status
    ERROR_QUIET TIMEOUT 30)
  if(native_status EQUAL 0 AND native STREQUAL "32")
    set(runner native)
  else()
    find_program(QEMU_I386 qemu-i386)
    if(QEMU_I386)
      execute_process(COMMAND ${QEMU_I386} ${probe_dir}/probe OUTPUT_VARIABLE emulated
        RESULT_VARIABLE emulated_status ERROR_QUIET TIMEOUT 30)
    endif()
    if(NOT QEMU_I386 OR NOT emulated_status EQUAL 0 OR NOT emulated STREQUAL "32")
      message(FATAL_ERROR "this machine runs no 32-bit x86 program (the -m32 probe: ${native_status}) "
        "and qemu-i386 cannot run one either: install Debian's qemu-user (tools/install-deps.sh)")
    endif()
    set(runner ${QEMU_I386})
  endif()
  set(HOST32_RUNNER ${runner} CACHE INTERNAL "how 32-bit x86 test programs run here: native or an emulator")
endfunction()

# Sets CMAKE_CROSSCOMPILING_EMULATOR in the caller for the targets it creates after this call.
# SANITIZED ON|OFF: whether the targets are built with AddressSanitizer.
function(host32_use_runner)
  cmake_parse_arguments(HOST32 "" "SANITIZED" "" ${ARGN})
  host32_probe()
  if(HOST32_RUNNER STREQUAL "native")
    message(STATUS "32-bit x86 test programs run natively")
    return()
  endif()
  message(STATUS "32-bit x86 test programs run under ${HOST32_RUNNER}: this machine runs none natively")
  # AddressSanitizer reads its options from /proc/self/environ, which is qemu's own environment:
  # the setting goes to qemu's environment, not through qemu's -E.
  if(HOST32_SANITIZED)
    set(CMAKE_CROSSCOMPILING_EMULATOR env ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=64 ${HOST32_RUNNER}
      PARENT_SCOPE)
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${HOST32_RUNNER} PARENT_SCOPE)
  endif()
endfunction()

# Writes ${CMAKE_BINARY_DIR}/run-TARGET, which runs TARGET as this machine runs 32-bit programs:
# for the commands that run a test program outside ctest (make fuzz).
function(host32_launcher target)
  string(REPLACE ";" " " emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/run-${target}
    CONTENT "#!/bin/sh\nexec ${emulator} $<TARGET_FILE:${target}> \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()
