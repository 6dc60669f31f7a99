# Checks that the API reference page kept in the source tree is the one the build generated
# from the export table and the header.
#   cmake -DGENERATED=<build tree page> -DKEPT=<docs/api page> -P check_reference.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS ${GENERATED})
  message(FATAL_ERROR "${GENERATED} was not generated: build the library first")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${GENERATED} ${KEPT} RESULT_VARIABLE differs)
if(differs)
  message(FATAL_ERROR "${KEPT} differs from the page generated from the export table; refresh "
                      "it with scripts/update-api-docs.sh (or copy ${GENERATED} over it)")
endif()
