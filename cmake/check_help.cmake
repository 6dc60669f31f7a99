# Checks that a program a user runs answers --help and -h with its usage and exit code 0.
#   cmake -DPROGRAM=<program> -DNAME=<name it gives itself> [-DRUNNER=<runner>] -P check_help.cmake
# RUNNER starts a program the system cannot start by itself (mono for a .NET program).
cmake_minimum_required(VERSION 3.25)
foreach(flag --help -h)
  execute_process(COMMAND ${RUNNER} ${PROGRAM} ${flag} RESULT_VARIABLE result OUTPUT_VARIABLE out
                  ERROR_VARIABLE err TIMEOUT 30)
  if(NOT result STREQUAL "0")
    message(FATAL_ERROR "${NAME} ${flag}: exit ${result}\n${out}${err}")
  endif()
  if(NOT out MATCHES "^usage: ${NAME}( |\n)")
    message(FATAL_ERROR "${NAME} ${flag}: no usage on standard output:\n${out}${err}")
  endif()
endforeach()
