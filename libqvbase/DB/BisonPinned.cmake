# Runs bison and fails unless it reports exactly the expected conflicts.
# bison's %expect-rr binds only GLR parsers, so the LALR grammar's counts are
# checked here: a new conflict fails the build.
# Arguments: BISON, INPUT, OUTPUT, HEADER, SR, RR.
execute_process(
  COMMAND ${BISON} -Wall -Wno-other -o ${OUTPUT} --header=${HEADER} ${INPUT}
  RESULT_VARIABLE rc
  ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "bison failed:\n${err}")
endif()
set(found_sr 0)
set(found_rr 0)
if(err MATCHES "([0-9]+) shift/reduce conflicts?")
  set(found_sr ${CMAKE_MATCH_1})
endif()
if(err MATCHES "([0-9]+) reduce/reduce conflicts?")
  set(found_rr ${CMAKE_MATCH_1})
endif()
if(NOT found_sr EQUAL SR OR NOT found_rr EQUAL RR)
  file(REMOVE ${OUTPUT} ${HEADER})
  message(FATAL_ERROR "SQL grammar: ${found_sr} shift/reduce and ${found_rr} reduce/reduce conflicts, "
                      "expected ${SR} and ${RR}:\n${err}")
endif()
