# Checks every include arrow of the library and of the command against the
# layer table of docs/architecture.md, and fails on any arrow the table does
# not allow.
#
#   cmake -DSOURCE_DIR=<root of the tree> -P check_layers.cmake
#
# The table lies between the markers <!-- layers:begin --> and
# <!-- layers:end -->: one row per layer, from top to bottom, with the folder
# in the first column and the folders it may include in the second, each in
# backticks. `sefta` stands for the public headers (include/sefta/), `tools`
# for the command (tools/); every other folder is one under src/.
#
# Looked at are the lines #include "…" of the .h and .cc files under src/ and
# tools/; #include <…> names a system or third-party header and is no
# arrow. An include is found as the compiler finds it: beside the including
# file first, then in src/ and include/. Its layer is the longest folder of
# the table that holds it (so repository/backends/sqlite_backend.h belongs to
# repository/backends); the including file's layer is found the same way.
# The command's own headers (tools/<name>/…) are the command's layer. An
# arrow within one layer, or to a layer of the second column, is allowed.
#
# Also refused: a folder under src/ that the table does not name, a file of
# src/ outside every folder, a row of the table for a folder that does not
# exist, and a row that may include a layer that is not below it in the
# table (that is how the table stays free of cycles).
#
# Platform code stays in the OS layer. In src/, tools/ and include/: a test
# of a platform macro (#if defined(_WIN32), #ifdef __linux__, …) only in
# src/os/ and in the public export.h and variant.h; a Windows header
# (<windows.h>, <shellapi.h>, …) only in a *_win32.cc file and in variant.h;
# and in src/ a *_posix.cc or *_win32.cc file only in src/os/.

cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED SOURCE_DIR)
  message(FATAL_ERROR "check_layers.cmake: pass -DSOURCE_DIR=<root of the tree>")
endif()
set(table_file "${SOURCE_DIR}/docs/architecture.md")
if(NOT EXISTS "${table_file}")
  message(FATAL_ERROR "check_layers.cmake: no layer table at ${table_file}")
endif()

set(problems "")
macro(refuse text)
  list(APPEND problems "${text}")
endmacro()

# --- The table ---------------------------------------------------------------
file(READ "${table_file}" doc)
string(FIND "${doc}" "<!-- layers:begin -->" table_begin)
string(FIND "${doc}" "<!-- layers:end -->" table_end)
if(table_begin LESS 0 OR table_end LESS table_begin)
  message(FATAL_ERROR "check_layers.cmake: ${table_file} has no table between "
                      "<!-- layers:begin --> and <!-- layers:end -->")
endif()
math(EXPR table_length "${table_end} - ${table_begin}")
string(SUBSTRING "${doc}" ${table_begin} ${table_length} table)
# The table's text becomes a list of lines; a ';' of its own must not split one.
string(REPLACE ";" "," table "${table}")
string(REPLACE "\n" ";" table_lines "${table}")

set(layers "")          # every row's folder, from top to bottom
set(src_layers "")      # the rows that are folders under src/
set(row 0)
foreach(line IN LISTS table_lines)
  string(STRIP "${line}" line)
  if(NOT line MATCHES "^\\|")
    continue()
  endif()
  math(EXPR row "${row} + 1")
  if(row EQUAL 1)
    continue()  # the column titles
  endif()
  if(line MATCHES "^[|: -]+$")
    continue()  # the line under the titles
  endif()
  if(NOT line MATCHES "^\\|[ \t]*`([^`]+)`[ \t]*\\|([^|]*)\\|")
    refuse("docs/architecture.md: a row of the layer table without a folder in backticks: ${line}")
    continue()
  endif()
  set(folder "${CMAKE_MATCH_1}")
  set(column "${CMAKE_MATCH_2}")
  if(folder IN_LIST layers OR folder STREQUAL "sefta")
    refuse("docs/architecture.md: the layer table names ${folder} twice")
    continue()
  endif()
  list(APPEND layers "${folder}")
  if(NOT folder STREQUAL "tools")
    list(APPEND src_layers "${folder}")
  endif()
  string(REGEX MATCHALL "`[^`]+`" allowed "${column}")
  list(TRANSFORM allowed STRIP)
  list(TRANSFORM allowed REPLACE "`" "")
  set("allow_${folder}" "${allowed}")
endforeach()
if(NOT layers)
  message(FATAL_ERROR "check_layers.cmake: the layer table of ${table_file} has no rows")
endif()

# Every row includes only what lies below it, and every folder exists.
set(above "")
foreach(folder IN LISTS layers)
  list(APPEND above "${folder}")
  foreach(target IN LISTS "allow_${folder}")
    if(target STREQUAL "sefta")
      continue()
    elseif(NOT target IN_LIST layers)
      refuse("docs/architecture.md: ${folder} may include ${target}, which is no layer of the table")
    elseif(target IN_LIST above)
      refuse("docs/architecture.md: ${folder} may include ${target}, which is not below it in the table")
    endif()
  endforeach()
  if(folder STREQUAL "tools")
    set(folder_path "${SOURCE_DIR}/tools")
  else()
    set(folder_path "${SOURCE_DIR}/src/${folder}")
  endif()
  if(NOT IS_DIRECTORY "${folder_path}")
    file(RELATIVE_PATH shown "${SOURCE_DIR}" "${folder_path}")
    refuse("docs/architecture.md: the layer table names ${shown}, which does not exist")
  endif()
endforeach()

# --- Layers of paths ---------------------------------------------------------
# The longest folder of the table that holds `path` (relative to src/); empty
# when there is none.
function(layer_under_src path out)
  set(best "")
  set(best_length 0)
  foreach(folder IN LISTS src_layers)
    string(FIND "${path}" "${folder}/" at)
    string(LENGTH "${folder}" length)
    if(at EQUAL 0 AND length GREATER best_length)
      set(best "${folder}")
      set(best_length ${length})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# The layer of a file of the tree (relative to SOURCE_DIR); empty when it is
# in none.
function(layer_of_file path out)
  set(layer "")
  if(path MATCHES "^include/sefta/")
    set(layer "sefta")
  elseif(path MATCHES "^tools/")
    set(layer "tools")
  elseif(path MATCHES "^src/(.*)$")
    layer_under_src("${CMAKE_MATCH_1}" layer)
  endif()
  set(${out} "${layer}" PARENT_SCOPE)
endfunction()

# --- Folders under src/ ------------------------------------------------------
file(GLOB_RECURSE src_entries LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}/src"
     "${SOURCE_DIR}/src/*")
list(SORT src_entries)
foreach(entry IN LISTS src_entries)
  if(IS_DIRECTORY "${SOURCE_DIR}/src/${entry}" AND NOT entry IN_LIST src_layers)
    refuse("src/${entry}: a folder that the layer table of docs/architecture.md does not name")
  endif()
endforeach()

# --- The arrows --------------------------------------------------------------
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}"
     "${SOURCE_DIR}/src/*.h" "${SOURCE_DIR}/src/*.cc"
     "${SOURCE_DIR}/tools/*.h" "${SOURCE_DIR}/tools/*.cc")
list(SORT sources)
set(arrows 0)
foreach(source IN LISTS sources)
  layer_of_file("${source}" from)
  if(from STREQUAL "")
    refuse("${source}: a file outside every layer (the folders of the table)")
    continue()
  endif()
  get_filename_component(source_dir "${source}" DIRECTORY)
  file(STRINGS "${SOURCE_DIR}/${source}" include_lines
       REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(line IN LISTS include_lines)
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      continue()
    endif()
    set(included "${CMAKE_MATCH_1}")
    math(EXPR arrows "${arrows} + 1")
    # Where the compiler finds it.
    set(found "")
    foreach(base "${source_dir}" "src" "include")
      cmake_path(SET candidate NORMALIZE "${base}/${included}")
      if(EXISTS "${SOURCE_DIR}/${candidate}" AND
         NOT IS_DIRECTORY "${SOURCE_DIR}/${candidate}")
        set(found "${candidate}")
        break()
      endif()
    endforeach()
    if(found STREQUAL "")
      refuse("${source} includes ${included}: no such file beside it, in src/ or in include/")
      continue()
    endif()
    layer_of_file("${found}" to)
    if(to STREQUAL "")
      refuse("${source} includes ${included}: ${found} is in no layer")
    elseif(NOT to STREQUAL from AND NOT to IN_LIST "allow_${from}")
      refuse("${source} includes ${included}: ${from} may not include ${to}")
    endif()
  endforeach()
endforeach()

# --- Platform code -----------------------------------------------------------
set(platform_macros "_WIN32|_WIN64|__MINGW32__|__MINGW64__|_MSC_VER|__CYGWIN__|__linux__|__linux|__unix__|__unix|__APPLE__|__MACH__|__FreeBSD__|__GLIBC__|_POSIX_VERSION")
set(windows_headers "windows|winbase|windef|winnt|winsock2|ws2tcpip|shellapi|shlobj|objbase|oleauto|io|direct|process")
set(platform_tests_allowed include/sefta/export.h include/sefta/variant.h)
set(windows_headers_allowed include/sefta/variant.h)
file(GLOB_RECURSE platform_scanned RELATIVE "${SOURCE_DIR}"
     "${SOURCE_DIR}/src/*.h" "${SOURCE_DIR}/src/*.cc"
     "${SOURCE_DIR}/tools/*.h" "${SOURCE_DIR}/tools/*.cc"
     "${SOURCE_DIR}/include/*.h")
list(SORT platform_scanned)
foreach(source IN LISTS platform_scanned)
  if(source MATCHES "^src/" AND NOT source MATCHES "^src/os/" AND
     source MATCHES "_(posix|win32)\\.cc$")
    refuse("${source}: a file of one platform outside src/os/")
  endif()
  if(NOT source MATCHES "^src/os/" AND NOT source IN_LIST platform_tests_allowed)
    file(STRINGS "${SOURCE_DIR}/${source}" platform_lines
         REGEX "^[ \t]*#[ \t]*(if|ifdef|ifndef|elif)[^a-zA-Z0-9_].*(${platform_macros})")
    foreach(line IN LISTS platform_lines)
      if(line MATCHES "[^a-zA-Z0-9_](${platform_macros})([^a-zA-Z0-9_]|$)")
        refuse("${source} tests ${CMAKE_MATCH_1}: only src/os/, export.h and variant.h test the platform")
      endif()
    endforeach()
  endif()
  if(NOT source MATCHES "_win32\\.cc$" AND NOT source IN_LIST windows_headers_allowed)
    # Windows finds <Windows.h> as well as <windows.h>.
    file(STRINGS "${SOURCE_DIR}/${source}" system_lines
         REGEX "^[ \t]*#[ \t]*include[ \t]*<")
    foreach(line IN LISTS system_lines)
      string(TOLOWER "${line}" lower)
      if(lower MATCHES "<(${windows_headers})\\.h>")
        string(REGEX MATCH "<[^>]+>" header "${line}")
        refuse("${source} includes ${header}: only *_win32.cc files (in the library: src/os/*_win32.cc) and variant.h include Windows headers")
      endif()
    endforeach()
  endif()
endforeach()

# --- Verdict -----------------------------------------------------------------
list(LENGTH sources source_count)
list(LENGTH layers layer_count)
if(problems)
  list(LENGTH problems problem_count)
  foreach(problem IN LISTS problems)
    message("${problem}")
  endforeach()
  message(FATAL_ERROR "${problem_count} problems with the layers of "
                      "docs/architecture.md, listed above.")
endif()
message("${arrows} include arrows of ${source_count} files follow the ${layer_count} layers of docs/architecture.md; platform code stays in src/os/.")
