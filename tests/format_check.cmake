# Compiles tests/format_check_cases.cpp once per case (syntax only): case 0
# must compile, each other case must fail with the diagnostic it names.
# Run as: cmake -DCXX=<compiler> -DSOURCE_DIR=<repo> -P format_check.cmake
set(cases_file ${SOURCE_DIR}/tests/format_check_cases.cpp)
file(STRINGS ${cases_file} expects REGEX "^#elif CASE == [0-9]+ +// expect ")
set(failures 0)

function(compile_case n out_rc out_err)
  execute_process(COMMAND ${CXX} -std=c++2b -fsyntax-only -DCASE=${n} -I${SOURCE_DIR}/src
                          ${cases_file}
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_err} "${err}" PARENT_SCOPE)
endfunction()

compile_case(0 rc err)
if(NOT rc EQUAL 0)
  message(SEND_ERROR "case 0 should compile:\n${err}")
endif()
if(NOT expects)
  message(FATAL_ERROR "no cases found in ${cases_file}")
endif()
foreach(line IN LISTS expects)
  string(REGEX MATCH "CASE == ([0-9]+) +// expect ([a-z_]+)" _ "${line}")
  set(n ${CMAKE_MATCH_1})
  set(diagnostic ${CMAKE_MATCH_2})
  compile_case(${n} rc err)
  if(rc EQUAL 0)
    message(SEND_ERROR "case ${n} compiled; it should fail with ${diagnostic}")
  elseif(NOT err MATCHES "${diagnostic}")
    message(SEND_ERROR "case ${n} failed without ${diagnostic}:\n${err}")
  endif()
endforeach()
