# Writes the archive of TREE/marrowdex to OUT with the archive writer PACK, run in TREE so
# that every path begins with "marrowdex/". The archive appears under its name only once
# it is complete.
execute_process(COMMAND ${PACK} marrowdex
  WORKING_DIRECTORY ${TREE}
  OUTPUT_FILE ${OUT}.part
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT}.part)
  message(FATAL_ERROR "packing ${TREE}/marrowdex failed: ${rc}")
endif()
file(RENAME ${OUT}.part ${OUT})
