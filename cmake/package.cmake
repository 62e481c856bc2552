# A package is one directory under src/, one namespace and one library. Its target name is its
# path with '/' turned into '_' (onChainOperator/bankingOperator -> onChainOperator_bankingOperator).
# Third-party headers come in through imported targets, whose include directories are system
# directories: these warnings are about our code only.
set(COFFER_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers -Wshadow -Wconversion
    -Wsign-conversion -Wold-style-cast -Wnon-virtual-dtor)
# CI builds with COFFER_WERROR=ON (scripts/test), so a new warning fails the run.
option(COFFER_WERROR "Treat warnings as errors" OFF)
if(COFFER_WERROR)
  # GCC 12's flow-based diagnostics report out-of-bounds copies inside libstdc++'s own string
  # code that cannot happen (GCC bugs 105329, 105651): they stay warnings.
  list(APPEND COFFER_WARNINGS -Werror -Wno-error=array-bounds -Wno-error=stringop-overflow
       -Wno-error=stringop-overread -Wno-error=restrict -Wno-error=maybe-uninitialized
       -Wno-error=dangling-pointer -Wno-error=free-nonheap-object)
endif()

# Precompiled headers: the heavy library headers most translation units include are compiled
# once per build directory and reused by every package and test. Every package and test takes
# the same library definitions (coffer_pch_base), as a reused header requires.
option(COFFER_PCH "Precompile the heavy library headers once per build directory" ON)
add_library(coffer_pch_base INTERFACE)
target_link_libraries(coffer_pch_base INTERFACE Boost::headers Boost::json fmt::fmt)
if(COFFER_PCH)
  set(COFFER_PCH_HEADERS
      <algorithm> <atomic> <chrono> <condition_variable> <functional> <map> <memory> <mutex>
      <optional> <string> <string_view> <thread> <vector>
      <boost/json.hpp> <boost/multiprecision/cpp_int.hpp> <fmt/format.h>)
  add_library(coffer_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(coffer_pch PUBLIC coffer_pch_base)
  target_compile_options(coffer_pch PRIVATE ${COFFER_WARNINGS})
  target_precompile_headers(coffer_pch PRIVATE ${COFFER_PCH_HEADERS})
  if(COFFER_BUILD_TESTS)
    add_library(coffer_pch_test STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
    target_link_libraries(coffer_pch_test PUBLIC coffer_pch_base GTest::gtest GTest::gmock)
    target_compile_options(coffer_pch_test PRIVATE ${COFFER_WARNINGS})
    target_precompile_headers(coffer_pch_test PRIVATE ${COFFER_PCH_HEADERS} <gtest/gtest.h>
                              <gmock/gmock.h>)
  endif()
endif()

# Gives target the shared precompiled headers of kind "" (packages) or "_test".
function(coffer_use_pch target kind)
  target_link_libraries(${target} PRIVATE coffer_pch_base)
  if(COFFER_PCH)
    target_precompile_headers(${target} REUSE_FROM coffer_pch${kind})
  endif()
endfunction()

function(coffer_target_name out dir)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${dir})
  string(REPLACE "/" "_" name ${rel})
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# coffer_package(SOURCES a.cpp ... DEPS target ... [HEADER_ONLY])
function(coffer_package)
  cmake_parse_arguments(P "HEADER_ONLY" "" "SOURCES;DEPS" ${ARGN})
  coffer_target_name(name ${CMAKE_CURRENT_SOURCE_DIR})
  if(P_HEADER_ONLY OR NOT P_SOURCES)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  else()
    add_library(${name} STATIC ${P_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${P_DEPS})
    target_compile_options(${name} PRIVATE ${COFFER_WARNINGS})
    coffer_use_pch(${name} "")
  endif()
endfunction()

# coffer_test(NAME name SOURCES a.cpp ... DEPS target ... [LABELS unit|integration] [TIMEOUT s])
# One ctest test per executable, so a suite-wide fixture (a node, a database) is started once.
function(coffer_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${T_NAME} PRIVATE ${COFFER_WARNINGS})
  coffer_use_pch(${T_NAME} _test)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()
