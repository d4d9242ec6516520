# Writes the output of "widthgen 25 50" byte for byte to OUTPUT; fails the build when
# widthgen fails, leaving no partial table behind.
execute_process(COMMAND ${WIDTHGEN} 25 50
                OUTPUT_FILE ${OUTPUT}.part
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.part)
  message(FATAL_ERROR "widthgen 25 50 failed: ${status}")
endif()
file(RENAME ${OUTPUT}.part ${OUTPUT})
