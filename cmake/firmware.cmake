# firmware_image(NAME SOURCES ... LINKER_SCRIPT file): links NAME.elf with the given start-up and
# writes NAME.bin, NAME.hex, NAME.map and a per-region memory summary beside it on every build.
function(firmware_image name)
  cmake_parse_arguments(ARG "" "LINKER_SCRIPT" "SOURCES;DEFINITIONS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES SUFFIX ".elf" LINK_DEPENDS ${ARG_LINKER_SCRIPT})
  target_include_directories(${name} PRIVATE
    ${CMAKE_SOURCE_DIR}/inc ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/drivers ${CMAKE_SOURCE_DIR}/startup)
  target_compile_options(${name} PRIVATE ${PROJECT_WARNINGS} ${FIRMWARE_CXX_FLAGS})
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  firmware_file_names(${name} ${CMAKE_SOURCE_DIR})
  target_link_options(${name} PRIVATE
    -T${ARG_LINKER_SCRIPT} -Wl,--gc-sections -Wl,-Map=$<TARGET_FILE_DIR:${name}>/${name}.map
    -Wl,--print-memory-usage -Wl,--no-warn-rwx-segments)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}> ${name}.bin
    COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${name}> ${name}.hex
    COMMAND ${CMAKE_SIZE} -A -x $<TARGET_FILE:${name}> > ${name}.size
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${name}>
    BYPRODUCTS ${name}.bin ${name}.hex ${name}.map ${name}.size
    VERBATIM)
endfunction()
