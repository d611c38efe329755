# Runs fluid on the design file and fails when it says anything on stderr:
# fluid exits 0 even after a parse error and still writes its output.
execute_process(
  COMMAND ${FLUID} -c -o gui.cxx -h gui.h ${DESIGN}
  WORKING_DIRECTORY ${OUTPUT_DIR}
  RESULT_VARIABLE result
  ERROR_VARIABLE errors)
if(NOT result EQUAL 0 OR NOT errors STREQUAL "")
  file(REMOVE ${OUTPUT_DIR}/gui.cxx ${OUTPUT_DIR}/gui.h)
  message(FATAL_ERROR "fluid failed on ${DESIGN} (status ${result}):\n${errors}")
endif()
