# The board tests' setup: the firmware and every image they run are there. They come from the
# firmware build tree, another build (make images, or the firmware preset), so a board tree alone
# has none of them.
#   cmake -DFIRMWARE_BUILD=DIR -DIMAGES="name;name;..." -P images_built.cmake
set(paths ${FIRMWARE_BUILD}/firmware.elf)
foreach(image IN LISTS IMAGES)
  list(APPEND paths ${FIRMWARE_BUILD}/tests/board/images/${image}.elf)
endforeach()
set(missing "")
foreach(path IN LISTS paths)
  if(NOT EXISTS ${path})
    list(APPEND missing ${path})
  endif()
endforeach()
if(missing)
  list(LENGTH missing count)
  list(GET missing 0 first)
  message(FATAL_ERROR "${count} images the board tests run are not built (the first: ${first}); build "
    "the firmware tree first, with make images or cmake --workflow --preset firmware")
endif()
