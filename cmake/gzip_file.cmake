# Writes the gzip copy of a file: cmake -DGZIP=... -DIN=FILE -DOUT=FILE.gz -P gzip_file.cmake.
# -9n: the smallest, with neither the name nor the time in it, so that every build of the same
# file gives the same bytes.
execute_process(COMMAND ${GZIP} -9n -c ${IN} OUTPUT_FILE ${OUT}.tmp RESULT_VARIABLE failed)
if(failed)
  file(REMOVE ${OUT}.tmp)
  message(FATAL_ERROR "gzip could not compress ${IN}: ${failed}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
