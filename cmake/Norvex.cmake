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

if(NORVEX_SANITIZE AND NOT WIN32)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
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
  endif()
endmacro()

# norvex_add_test(NAME name SOURCES ... LIBS ... [ENVIRONMENT ...] [LABELS ...])
# Adds one test program, run natively or under wine.
function(norvex_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT;LABELS;ARGS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  norvex_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} ${T_ARGS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_ENVIRONMENT)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED wineprefix)
  endif()
endfunction()

# norvex_export_table(NAME korix MACRO KORIX TABLE file OUTVAR var)
# Runs the export-table generator; sets <var>_DIR to the output folder.
function(norvex_export_table)
  cmake_parse_arguments(E "" "NAME;MACRO;TABLE;OUTVAR" "" ${ARGN})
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
  add_custom_target(${E_NAME}_exports DEPENDS ${outputs})
  set(${E_OUTVAR}_DIR ${outdir} PARENT_SCOPE)
endfunction()

# norvex_shared_library(TARGET t NAME korix OBJECTS objlib GENERATED dir)
# Links the shared library from an object library (linked directly, so its objects are
# part of it) and the generated export files.
function(norvex_shared_library)
  cmake_parse_arguments(L "" "TARGET;NAME;OBJECTS;GENERATED" "LIBS" ${ARGN})
  add_library(${L_TARGET} SHARED ${L_GENERATED}/${L_NAME}_wrappers.cpp)
  add_dependencies(${L_TARGET} ${L_NAME}_exports)
  norvex_warnings(${L_TARGET})
  target_link_libraries(${L_TARGET} PRIVATE ${L_OBJECTS} ${L_LIBS})
  set_target_properties(${L_TARGET} PROPERTIES OUTPUT_NAME ${L_NAME})
  if(WIN32)
    set_target_properties(${L_TARGET} PROPERTIES PREFIX "")
    target_sources(${L_TARGET} PRIVATE ${L_GENERATED}/${L_NAME}.def)
    target_link_options(${L_TARGET} PRIVATE -Wl,--kill-at -Wl,--enable-stdcall-fixup)
  else()
    target_link_options(${L_TARGET} PRIVATE
      -Wl,--version-script=${L_GENERATED}/${L_NAME}.map ${L_GENERATED}/${L_NAME}.ld -Wl,--no-undefined)
    set_property(TARGET ${L_TARGET} APPEND PROPERTY LINK_DEPENDS
                 ${L_GENERATED}/${L_NAME}.map ${L_GENERATED}/${L_NAME}.ld)
  endif()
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
