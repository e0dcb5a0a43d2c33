# Compares the TW_ symbols that a library exports with a list, one name a
# line (type-encoded names demangled). Run with -DLIBRARY=... -DLIST=... -DNM=...
execute_process(COMMAND ${NM} -D --defined-only -C ${LIBRARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(exported "")
foreach(line IN LISTS lines)
  # "<address> <type> <name>": the name may hold blanks once demangled. Only
  # functions named TW_...; a template whose return type is a TW_ type is not one.
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (TW_[A-Za-z0-9_]+)(\\(.*\\))?$")
    list(APPEND exported "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
  endif()
endforeach()
list(SORT exported)
list(REMOVE_DUPLICATES exported)
file(STRINGS ${LIST} expected)
list(SORT expected)
set(missing ${expected})
list(REMOVE_ITEM missing ${exported})
set(extra ${exported})
list(REMOVE_ITEM extra ${expected})
if(missing OR extra)
  message(FATAL_ERROR "exported TW_ symbols differ from the list\n  missing: ${missing}\n  not listed: ${extra}")
endif()
list(LENGTH exported count)
message(STATUS "${count} TW_ symbols, as listed")
