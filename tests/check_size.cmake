# cmake -DFILE=path -DLIMIT=bytes [-DREADME=path -DPRESET=name -DPROGRAM=name]
#       -P check_size.cmake
# Fails when FILE is larger than LIMIT bytes. With README, writes the size
# it measured into that file's row for PRESET and PROGRAM, between its
# <!-- sizes:begin --> and <!-- sizes:end --> markers, so that the figure
# there is always the last one measured.
file(SIZE "${FILE}" size)
math(EXPR kib "${size} / 1024")
math(EXPR tenths "(${size} * 10 / 1024) % 10")
math(EXPR limit_kib "${LIMIT} / 1024")
math(EXPR spare "${LIMIT} - ${size}")
if(size GREATER LIMIT)
  message(FATAL_ERROR "${FILE} is ${size} bytes (${kib} KiB), over its budget of "
                      "${LIMIT} bytes (${limit_kib} KiB)")
endif()
message(STATUS "${FILE}: ${size} bytes (${kib} KiB), budget ${LIMIT} bytes (${limit_kib} KiB)")

if(README)
  # 522644 -> 522,644
  foreach(number IN ITEMS size spare)
    string(REGEX REPLACE "([0-9])([0-9][0-9][0-9])$" "\\1,\\2" ${number}_shown "${${number}}")
    string(REGEX REPLACE "([0-9])([0-9][0-9][0-9]),"  "\\1,\\2," ${number}_shown "${${number}_shown}")
  endforeach()
  set(begin "<!-- sizes:begin -->\n")
  set(end "<!-- sizes:end -->")
  file(READ "${README}" text)
  string(FIND "${text}" "${begin}" at)
  string(FIND "${text}" "${end}" until)
  if(at EQUAL -1 OR until EQUAL -1)
    message(FATAL_ERROR "${README} has no <!-- sizes:begin --> ... ${end} markers")
  endif()
  string(LENGTH "${begin}" begin_length)
  math(EXPR from "${at} + ${begin_length}")
  math(EXPR length "${until} - ${from}")
  string(SUBSTRING "${text}" 0 ${from} head)
  string(SUBSTRING "${text}" ${from} ${length} table)
  string(SUBSTRING "${text}" ${until} -1 tail)
  # The table's rows, in the order of their presets: this preset's
  # replaced or added, the others kept. A row names the commit and the day
  # of the build that measured it, and is written again only when the size
  # changes, so that a run that builds the same size leaves the README as
  # it was.
  set(measured "${size_shown} bytes (${kib}.${tenths} KiB)")
  set(key "| `${PRESET}` | `${PROGRAM}` |")
  string(FIND "${table}" "${key} **${measured}** |" same)
  if(NOT same EQUAL -1)
    return()
  endif()
  find_package(Git QUIET)
  set(commit "not recorded")
  if(GIT_EXECUTABLE)
    get_filename_component(repo "${README}" DIRECTORY)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C "${repo}" rev-parse --short=7 HEAD
                    OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE failed ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C "${repo}" status --porcelain
                            --untracked-files=no -- src CMakeLists.txt cmake
                    OUTPUT_VARIABLE changed ERROR_QUIET)
    if(NOT failed AND revision)
      set(commit "${revision}")
      if(changed)
        # The build was of the work tree, not of the commit alone.
        set(commit "${revision}+changes")
      endif()
    endif()
  endif()
  string(TIMESTAMP today "%Y-%m-%d")
  set(row "${key} **${measured}** | ${spare_shown} bytes | commit ${commit}, ${today} |")
  string(REGEX REPLACE "\\| `${PRESET}` \\| `${PROGRAM}` \\|[^\n]*\n" "" table "${table}")
  string(REGEX MATCHALL "\\| `[^\n]*" rows "${table}")
  string(REGEX REPLACE "\\| `[^\n]*\n" "" header "${table}")
  list(APPEND rows "${row}")
  list(SORT rows)
  list(JOIN rows "\n" rows)
  set(updated "${head}${header}${rows}\n${tail}")
  if(NOT updated STREQUAL text)
    file(WRITE "${README}" "${updated}")
  endif()
endif()
