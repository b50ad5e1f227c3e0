# Compares the dynamic symbols that the shared library exports with the list
# in EXPECTED, and fails on any difference.
#
#   cmake -DLIBRARY=<libsefta.so> -DEXPECTED=<exported_symbols.txt> [-DNM=<nm>]
#         -P check_exports.cmake
#
# A Windows DLL is read from its export table instead, and the list is
# adjusted by a second file, whose lines are names to add or, after '-',
# names of EXPECTED to leave out:
#
#   cmake -DLIBRARY=<sefta.dll> -DOBJDUMP=<x86_64-w64-mingw32-objdump>
#         -DEXPECTED=<exported_symbols.txt>
#         -DADJUST=<exported_symbols_windows.txt> -P check_exports.cmake
#
# EXPECTED holds one symbol per line (C++ ones in their mangled form); '#'
# starts a comment. Kept are the global code and data symbols that nm reports
# as T, W, D, B, R, V or u (GNU unique objects, which inline variables of
# templates become); the link editor's own markers are left out.

cmake_minimum_required(VERSION 3.25)

foreach(var LIBRARY EXPECTED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_exports.cmake: pass -D${var}=...")
  endif()
endforeach()
if(NOT EXISTS "${LIBRARY}")
  message(FATAL_ERROR "check_exports.cmake: no library at ${LIBRARY}")
endif()
if(NOT EXISTS "${EXPECTED}")
  message(FATAL_ERROR "check_exports.cmake: no symbol list at ${EXPECTED}")
endif()
if(ADJUST AND NOT EXISTS "${ADJUST}")
  message(FATAL_ERROR "check_exports.cmake: no adjustment list at ${ADJUST}")
endif()
if(NOT NM AND NOT OBJDUMP)
  find_program(NM NAMES nm llvm-nm)
  if(NOT NM)
    message(FATAL_ERROR "check_exports.cmake: nm not found")
  endif()
endif()

# --- What the library exports ------------------------------------------
if(OBJDUMP)
  # The name pointer table of the export directory: one "[ n] name" line per
  # exported name, up to the first empty line.
  execute_process(
    COMMAND "${OBJDUMP}" -p "${LIBRARY}"
    OUTPUT_VARIABLE dump_output
    ERROR_VARIABLE dump_error
    RESULT_VARIABLE dump_result)
  if(NOT dump_result EQUAL 0)
    message(FATAL_ERROR "check_exports.cmake: ${OBJDUMP} failed (${dump_result}): ${dump_error}")
  endif()
  set(actual "")
  set(in_table FALSE)
  string(REPLACE ";" "\\;" dump_output "${dump_output}")
  string(REPLACE "\n" ";" dump_lines "${dump_output}")
  foreach(line IN LISTS dump_lines)
    if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
      set(in_table TRUE)
    elseif(in_table AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
      list(APPEND actual "${CMAKE_MATCH_1}")
    elseif(in_table)
      break()
    endif()
  endforeach()
  if(NOT in_table)
    message(FATAL_ERROR "check_exports.cmake: ${LIBRARY} has no export table")
  endif()
else()
  execute_process(
    COMMAND "${NM}" -D --defined-only "${LIBRARY}"
    OUTPUT_VARIABLE nm_output
    ERROR_VARIABLE nm_error
    RESULT_VARIABLE nm_result)
  if(NOT nm_result EQUAL 0)
    message(FATAL_ERROR "check_exports.cmake: ${NM} failed (${nm_result}): ${nm_error}")
  endif()

  set(ignored _init _fini _edata _end __bss_start)
  set(actual "")
  string(REPLACE "\n" ";" nm_lines "${nm_output}")
  foreach(line IN LISTS nm_lines)
    if(NOT line MATCHES "^[0-9A-Fa-f]* *([A-Za-z]) +([^ ]+)$")
      continue()
    endif()
    set(type "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    if(NOT type MATCHES "^[TWDBRVu]$")
      continue()
    endif()
    # Versioned names (name@VERSION) come from the C library, not from us.
    if(name IN_LIST ignored OR name MATCHES "@")
      continue()
    endif()
    list(APPEND actual "${name}")
  endforeach()
endif()
list(REMOVE_DUPLICATES actual)
list(SORT actual)

# --- What the list expects ---------------------------------------------
file(STRINGS "${EXPECTED}" expected_lines)
set(expected "")
set(duplicates "")
foreach(line IN LISTS expected_lines)
  string(REGEX REPLACE "#.*$" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  if(line IN_LIST expected)
    list(APPEND duplicates "${line}")
  endif()
  list(APPEND expected "${line}")
endforeach()
if(ADJUST)
  file(STRINGS "${ADJUST}" adjust_lines)
  foreach(line IN LISTS adjust_lines)
    string(REGEX REPLACE "#.*$" "" line "${line}")
    string(STRIP "${line}" line)
    if(line MATCHES "^-(.+)$")
      if(NOT CMAKE_MATCH_1 IN_LIST expected)
        message(FATAL_ERROR "check_exports.cmake: ${ADJUST} leaves out ${CMAKE_MATCH_1}, which ${EXPECTED} does not list")
      endif()
      list(REMOVE_ITEM expected "${CMAKE_MATCH_1}")
    elseif(NOT line STREQUAL "")
      if(line IN_LIST expected)
        list(APPEND duplicates "${line}")
      endif()
      list(APPEND expected "${line}")
    endif()
  endforeach()
endif()
list(REMOVE_DUPLICATES expected)
list(SORT expected)

# --- Differences -------------------------------------------------------
set(missing "")
foreach(name IN LISTS expected)
  if(NOT name IN_LIST actual)
    list(APPEND missing "${name}")
  endif()
endforeach()
set(unexpected "")
foreach(name IN LISTS actual)
  if(NOT name IN_LIST expected)
    list(APPEND unexpected "${name}")
  endif()
endforeach()

find_program(CXXFILT NAMES c++filt llvm-cxxfilt)
function(print_names title names)
  list(LENGTH names count)
  message("${title} (${count}):")
  foreach(name IN LISTS names)
    set(readable "")
    if(CXXFILT AND name MATCHES "^_Z")
      execute_process(COMMAND "${CXXFILT}" "${name}"
                      OUTPUT_VARIABLE readable OUTPUT_STRIP_TRAILING_WHITESPACE)
      set(readable "   [${readable}]")
    endif()
    message("    ${name}${readable}")
  endforeach()
endfunction()

list(LENGTH expected expected_count)
list(LENGTH actual actual_count)
message("Exported symbols of ${LIBRARY}: ${actual_count}; listed in ${EXPECTED} ${ADJUST}: ${expected_count}")
if(missing)
  print_names("MISSING: listed but not exported" "${missing}")
endif()
if(unexpected)
  print_names("UNEXPECTED: exported but not listed" "${unexpected}")
endif()
if(duplicates)
  print_names("DUPLICATE entries in the list" "${duplicates}")
endif()
if(missing OR unexpected OR duplicates)
  message(FATAL_ERROR "The exported symbols differ from ${EXPECTED}.")
endif()
message("The exported symbols match the list.")
