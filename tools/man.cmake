# Makes the man page sefta(1) from the command's own help texts: help2man
# reads `sefta --help` and `sefta --version`, tools/sefta/sefta.h2m adds the
# sections a help text does not have, and a section COMMANDS is made here
# from `sefta SUBCOMMAND --help` of every subcommand that `sefta --help`
# lists. So the man page says what the program says, and cannot drift.
#
#   cmake -DTOOL=bin/sefta -DHELP2MAN=/usr/bin/help2man
#         -DINCLUDE=tools/sefta/sefta.h2m -DOUT=man/sefta.1 -P tools/man.cmake
foreach(variable TOOL HELP2MAN INCLUDE OUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "man.cmake needs -D${variable}=...")
  endif()
endforeach()

execute_process(COMMAND ${TOOL} --help OUTPUT_VARIABLE help RESULT_VARIABLE code)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "${TOOL} --help failed (${code})")
endif()

# The subcommands: the lines "  name   description" after "Subcommands:".
string(REGEX MATCH "Subcommands:\n(([ ][ ][a-z-]+[^\n]*\n)+)" listing "${help}")
string(REGEX MATCHALL "\n  [a-z-]+" words "\n${CMAKE_MATCH_1}")
if(NOT words)
  message(FATAL_ERROR "`${TOOL} --help` lists no subcommands")
endif()

# Text as roff reads it: a backslash is \e, and a line that begins with a
# dot or a quote would be a request.
function(as_roff text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(commands "[COMMANDS]\n")
foreach(word ${words})
  string(STRIP "${word}" name)
  execute_process(COMMAND ${TOOL} ${name} --help OUTPUT_VARIABLE text
                  RESULT_VARIABLE code)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "${TOOL} ${name} --help failed (${code})")
  endif()
  as_roff("${text}" text)
  string(APPEND commands ".SS \"sefta ${name}\"\n.nf\n${text}.fi\n")
endforeach()

get_filename_component(folder "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
file(WRITE "${OUT}.commands.h2m" "${commands}")
execute_process(
  COMMAND ${HELP2MAN} --no-info --section=1 --source=sefta
          "--include=${INCLUDE}" "--include=${OUT}.commands.h2m"
          "--output=${OUT}" ${TOOL}
  RESULT_VARIABLE code)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "help2man failed (${code})")
endif()
file(REMOVE "${OUT}.commands.h2m")
