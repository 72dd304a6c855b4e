# Renders the manual to plain ASCII text for the Windows zip, where there
# is no man to read the page with.
#   cmake -DGROFF=groff -DMANUAL=lumpforge.1 -DOUTPUT=lumpforge.txt -P manual-text.cmake
# grotty's -c -b -u -o: no escape sequences and no overstriking, so any
# text viewer shows it as it is. -wmac: the warnings man --warnings gives.
execute_process(
  COMMAND "${GROFF}" -t -man -Tascii -P-c -P-b -P-u -P-o -wmac "${MANUAL}"
  OUTPUT_FILE "${OUTPUT}.tmp"
  ERROR_VARIABLE diagnostics
  RESULT_VARIABLE status)
# A warning is a fault in the page, as it is in the installed manual.
if(NOT status EQUAL 0 OR NOT diagnostics STREQUAL "")
  file(REMOVE "${OUTPUT}.tmp")
  message(FATAL_ERROR "rendering ${MANUAL} with ${GROFF} failed (${status}):\n${diagnostics}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
