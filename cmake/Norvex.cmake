# Build helpers shared by the three deliverables: warnings, sanitizers, test programs
# (natively or under wine) and export-table generation.

if(WIN32)
  set(NORVEX_TARGET win64)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(NORVEX_TARGET win32)
  endif()
else()
  set(NORVEX_TARGET linux)
endif()

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)

find_package(Python3 REQUIRED COMPONENTS Interpreter)

option(NORVEX_WERROR "Treat warnings as errors" OFF)
set(NORVEX_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wcast-align -Wunused -Wnull-dereference
    -Wimplicit-fallthrough $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual>)
if(NORVEX_WERROR)
  list(APPEND NORVEX_WARNINGS -Werror)
endif()

# GCC's undefined-behaviour set leaves out conversions of floating values that do not fit
# their integer type (clang's includes them): asked for by name.
if(NORVEX_SANITIZE AND NOT WIN32)
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined,float-cast-overflow)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()

# The fuzz harnesses link libFuzzer themselves; everything else only carries its coverage
# instrumentation.
if(NORVEX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(NORVEX_TSAN AND NOT WIN32)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

function(norvex_warnings target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX,C>:${NORVEX_WARNINGS}>)
endfunction()

# Wine runs the Windows test programs, each preset with its own prefix under its build tree.
if(WIN32 AND CMAKE_CROSSCOMPILING)
  if(NOT NORVEX_WINE)
    set(NORVEX_WINE wine)
  endif()
  set(NORVEX_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  # A freshly booted prefix shared by the build trees as a template to copy from:
  # booting one takes minutes where 32-bit wine runs under emulation.
  get_filename_component(NORVEX_WINE_TEMPLATE ${CMAKE_BINARY_DIR}/../wineprefix-template ABSOLUTE)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
endif()

macro(norvex_setup_tests)
  if(WIN32)
    # The distribution ships GoogleTest as sources for other targets: build them here.
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    foreach(lib gtest gtest_main gmock)
      if(NOT TARGET GTest::${lib})
        add_library(GTest::${lib} ALIAS ${lib})
      endif()
    endforeach()
  else()
    find_package(GTest REQUIRED)
  endif()
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    # Start the wine prefix once before any test, so parallel tests do not race to create it.
    add_test(NAME wineprefix_setup COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --init)
    set_tests_properties(wineprefix_setup PROPERTIES FIXTURES_SETUP wineprefix TIMEOUT 600)
    add_test(NAME wineprefix_stop COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --stop)
    set_tests_properties(wineprefix_stop PROPERTIES FIXTURES_CLEANUP wineprefix TIMEOUT 120)
  endif()
endmacro()

# norvex_allow_emulator_retries(test seconds): where 32-bit wine may run under qemu's
# user-mode emulation, wine-run gives each run of the program `seconds` and runs it again
# when the emulator dies or stops making progress (at most three runs), so the test's own
# time-out covers the three.  Natively the first run is the only one.
function(norvex_allow_emulator_retries test seconds)
  if(CMAKE_CROSSCOMPILING_EMULATOR AND CMAKE_SIZEOF_VOID_P EQUAL 4)
    math(EXPR all "${seconds} * 3 + 60")
    set_tests_properties(${test} PROPERTIES TIMEOUT ${all})
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "NORVEX_WINE_RUN_SECONDS=${seconds}")
  endif()
endfunction()

# norvex_add_test(NAME name SOURCES ... LIBS ... [ENVIRONMENT ...] [LABELS ...])
# Adds one test program, run natively or under wine.
function(norvex_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT;LABELS;ARGS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  norvex_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
  # Every test source includes these; compiling them once per program saves a good part of
  # each test file's build.
  target_precompile_headers(${T_NAME} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>
                                                $<$<COMPILE_LANGUAGE:CXX>:<gmock/gmock.h$<ANGLE-R>>)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} ${T_ARGS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_ENVIRONMENT)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  norvex_allow_emulator_retries(${T_NAME} ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED wineprefix)
  endif()
endfunction()

# norvex_add_chaos_test(NAME program [EXCLUDE scenario...]): registers a short run of a
# library's chaos program (built by the caller), making new random choices each time and
# printing the number that repeats them: 20 s natively (under the preset's sanitizer), 30 s
# under wine.  EXCLUDE leaves out the
# scenarios of known faults not yet mended, so that the test command stays meaningful.
# Label chaos, and threaded, which the emulated 32-bit wine run leaves out.
# scripts/chaos.sh runs the programs longer.
set(NORVEX_CHAOS_SECONDS "" CACHE STRING "Seconds of each chaos test (empty: 20 natively, 30 under wine)")
function(norvex_add_chaos_test)
  cmake_parse_arguments(C "" "NAME" "EXCLUDE" ${ARGN})
  set(seconds ${NORVEX_CHAOS_SECONDS})
  if(NOT seconds)
    set(seconds 20)
    if(CMAKE_CROSSCOMPILING_EMULATOR)
      set(seconds 30)
    endif()
  endif()
  set(args ${seconds})
  foreach(scenario ${C_EXCLUDE})
    list(APPEND args --exclude ${scenario})
  endforeach()
  add_test(NAME ${C_NAME} COMMAND ${C_NAME} ${args})
  math(EXPR timeout "${seconds} * 4 + 240")
  set_tests_properties(${C_NAME} PROPERTIES LABELS "chaos;threaded" TIMEOUT ${timeout}
                       ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0;TSAN_OPTIONS=halt_on_error=1")
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set_tests_properties(${C_NAME} PROPERTIES FIXTURES_REQUIRED wineprefix)
  endif()
endfunction()

# norvex_export_table(NAME korix MACRO KORIX TABLE file HEADER file OUTVAR var)
# Runs the export-table generator; sets <var>_DIR to the output folder.  It also writes the
# library's API reference page, docs/api/<name>.md of the build tree, from the table and the
# public header; a test checks that the page kept in the source tree is the same.  And the
# declared result codes of every exported name as a header for tests, <name>_result_codes.h
# (norvex/function_codes.h), behind the interface target <name>_result_codes, which also
# gives <name>_api_calls.h (every function called with arguments from a source: the API
# fuzzers).
function(norvex_export_table)
  cmake_parse_arguments(E "" "NAME;MACRO;TABLE;HEADER;OUTVAR" "" ${ARGN})
  set(outdir ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(outputs ${outdir}/${E_NAME}_functions.h ${outdir}/${E_NAME}_wrappers.cpp
              ${outdir}/${E_NAME}.def ${outdir}/${E_NAME}.ld ${outdir}/${E_NAME}.map
              ${outdir}/${E_NAME}_exports.txt)
  set(gen ${PROJECT_SOURCE_DIR}/cmake/exportgen.py)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND Python3::Interpreter ${gen} --table ${E_TABLE} --name ${E_NAME} --macro ${E_MACRO}
            --outdir ${outdir} --target ${NORVEX_TARGET}
    DEPENDS ${E_TABLE} ${gen}
    COMMENT "Generating the ${E_NAME} export surface")
  set(reference ${CMAKE_BINARY_DIR}/docs/api/${E_NAME}.md)
  add_custom_command(
    OUTPUT ${reference}
    COMMAND Python3::Interpreter ${gen} --table ${E_TABLE} --name ${E_NAME} --macro ${E_MACRO}
            --header ${E_HEADER} --markdown ${reference} --source-dir ${PROJECT_SOURCE_DIR}
    DEPENDS ${E_TABLE} ${E_HEADER} ${gen}
    COMMENT "Generating the ${E_NAME} API reference")
  set(codes ${outdir}/${E_NAME}_result_codes.h)
  add_custom_command(
    OUTPUT ${codes}
    COMMAND Python3::Interpreter ${gen} --table ${E_TABLE} --name ${E_NAME} --macro ${E_MACRO}
            --header ${E_HEADER} --codes ${codes}
    DEPENDS ${E_TABLE} ${E_HEADER} ${gen}
    COMMENT "Generating the ${E_NAME} result codes")
  set(calls ${outdir}/${E_NAME}_api_calls.h)
  add_custom_command(
    OUTPUT ${calls}
    COMMAND Python3::Interpreter ${gen} --table ${E_TABLE} --name ${E_NAME} --macro ${E_MACRO}
            --calls ${calls}
    DEPENDS ${E_TABLE} ${gen}
    COMMENT "Generating the ${E_NAME} API calls")
  add_custom_target(${E_NAME}_exports DEPENDS ${outputs} ${reference} ${codes} ${calls})
  get_filename_component(include_dir ${E_HEADER} DIRECTORY)
  add_library(${E_NAME}_result_codes INTERFACE)
  target_include_directories(${E_NAME}_result_codes INTERFACE
    ${outdir} ${include_dir} ${PROJECT_SOURCE_DIR}/common)
  add_dependencies(${E_NAME}_result_codes ${E_NAME}_exports)
  if(NORVEX_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
    add_test(NAME ${E_NAME}_api_reference_current
             COMMAND ${CMAKE_COMMAND} -DGENERATED=${reference}
                     -DKEPT=${PROJECT_SOURCE_DIR}/docs/api/${E_NAME}.md
                     -P ${PROJECT_SOURCE_DIR}/cmake/check_reference.cmake)
    set_tests_properties(${E_NAME}_api_reference_current PROPERTIES LABELS docs)
  endif()
  set(${E_OUTVAR}_DIR ${outdir} PARENT_SCOPE)
endfunction()

# norvex_shared_library(TARGET t NAME korix OBJECTS objlib GENERATED dir HEADER file
#                       [LOAD_SOURCES ...])
# Everything a library deliverable needs beyond its code:
#   - the shared library (korix.dll / libkorix.so) from an object library (linked directly,
#     so its objects are part of it), the generated wrappers and export files, and the
#     sources that run at load (LOAD_SOURCES);
#   - on x86 Windows, an import library that keeps the VB names' argument sizes, so that
#     __stdcall callers link;
#   - <TARGET>_static: the same code as a static library for tests that drive the
#     simulation directly (no load hook, no ELF aliases);
#   - install rules (header, library, import library, module definition file) and a CMake
#     package: find_package(<NAME>) gives <NAME>::<NAME>.
function(norvex_shared_library)
  cmake_parse_arguments(L "" "TARGET;NAME;OBJECTS;GENERATED;HEADER" "LOAD_SOURCES" ${ARGN})
  add_library(${L_TARGET} SHARED ${L_GENERATED}/${L_NAME}_wrappers.cpp ${L_LOAD_SOURCES})
  add_dependencies(${L_TARGET} ${L_NAME}_exports)
  norvex_warnings(${L_TARGET})
  target_link_libraries(${L_TARGET} PRIVATE ${L_OBJECTS})
  set_target_properties(${L_TARGET} PROPERTIES OUTPUT_NAME ${L_NAME})
  get_filename_component(include_dir ${L_HEADER} DIRECTORY)
  target_include_directories(${L_TARGET} INTERFACE
    $<BUILD_INTERFACE:${include_dir}>
    $<BUILD_INTERFACE:${L_GENERATED}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  if(WIN32)
    set_target_properties(${L_TARGET} PROPERTIES PREFIX "")
    target_sources(${L_TARGET} PRIVATE ${L_GENERATED}/${L_NAME}.def)
    target_link_options(${L_TARGET} PRIVATE -Wl,--kill-at -Wl,--enable-stdcall-fixup)
    if(NORVEX_TARGET STREQUAL "win32")
      add_custom_command(TARGET ${L_TARGET} POST_BUILD
        COMMAND ${CMAKE_DLLTOOL} -k -d ${L_GENERATED}/${L_NAME}.def -D ${L_NAME}.dll
                -l $<TARGET_LINKER_FILE:${L_TARGET}>
        COMMENT "Writing the ${L_NAME} import library")
    endif()
  else()
    target_link_options(${L_TARGET} PRIVATE
      -Wl,--version-script=${L_GENERATED}/${L_NAME}.map ${L_GENERATED}/${L_NAME}.ld -Wl,--no-undefined)
    set_property(TARGET ${L_TARGET} APPEND PROPERTY LINK_DEPENDS
                 ${L_GENERATED}/${L_NAME}.map ${L_GENERATED}/${L_NAME}.ld)
  endif()

  add_library(${L_TARGET}_static STATIC ${L_GENERATED}/${L_NAME}_wrappers.cpp)
  target_link_libraries(${L_TARGET}_static PUBLIC ${L_OBJECTS})

  install(TARGETS ${L_TARGET} EXPORT ${L_NAME}Targets
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${L_HEADER} ${L_GENERATED}/${L_NAME}_functions.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  if(WIN32)
    install(FILES ${L_GENERATED}/${L_NAME}.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
  set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${L_NAME})
  install(EXPORT ${L_NAME}Targets NAMESPACE ${L_NAME}:: DESTINATION ${package_dir})
  include(CMakePackageConfigHelpers)
  set(NORVEX_PACKAGE ${L_NAME})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/PackageConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/${L_NAME}Config.cmake INSTALL_DESTINATION ${package_dir})
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${L_NAME}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${L_NAME}Config.cmake
                ${CMAKE_CURRENT_BINARY_DIR}/${L_NAME}ConfigVersion.cmake
          DESTINATION ${package_dir})
endfunction()

# norvex_version_resource(TARGET t PRODUCT "NORVEX KORIX" DESCRIPTION "...")
# On Windows, gives a DLL or program its version information (what Explorer and
# GetFileVersionInfo show): the project's version as file and product version, the product
# name and description given, the target's file name, and "NORVEX" as the company.
function(norvex_version_resource)
  cmake_parse_arguments(R "" "TARGET;PRODUCT;DESCRIPTION" "" ${ARGN})
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${R_TARGET} TYPE)
  get_target_property(NORVEX_RC_INTERNAL ${R_TARGET} OUTPUT_NAME)
  if(NOT NORVEX_RC_INTERNAL)
    set(NORVEX_RC_INTERNAL ${R_TARGET})
  endif()
  if(type STREQUAL "SHARED_LIBRARY")
    set(NORVEX_RC_FILETYPE VFT_DLL)
    set(NORVEX_RC_FILENAME ${NORVEX_RC_INTERNAL}.dll)
  elseif(type STREQUAL "EXECUTABLE")
    set(NORVEX_RC_FILETYPE VFT_APP)
    set(NORVEX_RC_FILENAME ${NORVEX_RC_INTERNAL}.exe)
  else()
    message(FATAL_ERROR "norvex_version_resource: ${R_TARGET} is neither a DLL nor a program")
  endif()
  set(NORVEX_RC_PRODUCT "${R_PRODUCT}")
  set(NORVEX_RC_DESCRIPTION "${R_DESCRIPTION}")
  # FILEVERSION and PRODUCTVERSION: four numbers, the missing ones 0.
  set(numbers)
  foreach(part MAJOR MINOR PATCH TWEAK)
    if("${PROJECT_VERSION_${part}}" STREQUAL "")
      list(APPEND numbers 0)
    else()
      list(APPEND numbers ${PROJECT_VERSION_${part}})
    endif()
  endforeach()
  list(JOIN numbers "," NORVEX_RC_VERSION_COMMAS)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${R_TARGET}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${R_TARGET} PRIVATE ${rc})
endfunction()

# norvex_add_export_test(TARGET t NAME korix GENERATED dir)
# A test that the built library exports exactly the names of its export table.
function(norvex_add_export_test)
  cmake_parse_arguments(X "" "TARGET;NAME;GENERATED" "" ${ARGN})
  if(WIN32)
    set(tool ${CMAKE_OBJDUMP})
  else()
    find_program(NORVEX_NM nm REQUIRED)
    set(tool ${NORVEX_NM})
  endif()
  add_test(NAME ${X_NAME}_export_table
           COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:${X_TARGET}>
                   -DEXPECTED=${X_GENERATED}/${X_NAME}_exports.txt -DTOOL=${tool}
                   -P ${PROJECT_SOURCE_DIR}/cmake/check_exports.cmake)
endfunction()

# norvex_add_help_tests(program ...)
# A test per program that it answers --help and -h with its usage and exit code 0.  Native
# builds only: under emulated 32-bit wine each program start costs a minute.
function(norvex_add_help_tests)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    return()
  endif()
  foreach(program IN LISTS ARGN)
    add_test(NAME ${program}_help
             COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DNAME=${program}
                     -P ${PROJECT_SOURCE_DIR}/cmake/check_help.cmake)
    set_tests_properties(${program}_help PROPERTIES LABELS help)
  endforeach()
endfunction()
