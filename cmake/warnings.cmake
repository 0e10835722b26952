# Flags every build of ours shares: the language level, warnings as errors, and __FILE__ spelt
# relative to the tree ("../src/sysinit.cpp"), which is how the assertion texts name a file. Every
# tree includes this file, so every tree writes compile_commands.json (for clangd, VS Code, CLion).
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(PROJECT_WARNINGS -Wall -Wextra -Werror)

function(firmware_file_names target root)
  target_compile_options(${target} PRIVATE "-fmacro-prefix-map=${root}/=../")
endfunction()
