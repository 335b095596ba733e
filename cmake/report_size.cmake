# Strips a copy of a built file and prints its size: cmake -DSTRIP=… -DFILE=… -DOUT=… -P
execute_process(COMMAND ${STRIP} --strip-all -o ${OUT} ${FILE} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot strip ${FILE}")
endif()
file(SIZE ${OUT} bytes)
get_filename_component(name ${FILE} NAME)
message(STATUS "${name} stripped (${ARCH}): ${bytes} bytes")
file(WRITE ${OUT}.size "${bytes}\n")
