# Prints a built file's size: cmake -DFILE=<path> -DLABEL=<text> -P print_size.cmake
file(SIZE "${FILE}" bytes)
math(EXPR kib "${bytes} / 1024")
get_filename_component(name "${FILE}" NAME)
message(STATUS "${name} (${LABEL}): ${bytes} bytes (${kib} KiB)")
