# cmake -DFILE=path -DLIMIT=bytes -P check_size.cmake: fails when FILE is
# larger than LIMIT bytes.
file(SIZE "${FILE}" size)
math(EXPR kib "${size} / 1024")
math(EXPR limit_kib "${LIMIT} / 1024")
if(size GREATER LIMIT)
  message(FATAL_ERROR "${FILE} is ${size} bytes (${kib} KiB), over its budget of "
                      "${LIMIT} bytes (${limit_kib} KiB)")
endif()
message(STATUS "${FILE}: ${size} bytes (${kib} KiB), budget ${LIMIT} bytes (${limit_kib} KiB)")
