# Rebuilds the contracts into a scratch directory and compares every output with the committed
# copy byte for byte, so the embedded assets always match their sources.
#   cmake -DNODE=... -DSOURCE_DIR=... -DOUT=... -P check_build.cmake
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${NODE} ${SOURCE_DIR}/contracts/build.js ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "contracts/build.js failed (${rc})")
endif()
set(failed "")
foreach(name Banking.abi.json Banking.bin ERC20.abi.json TestToken.abi.json TestToken.bin
             DoubleDepositor.abi.json DoubleDepositor.bin HeightDepositor.abi.json
             HeightDepositor.bin)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/${name}
                          ${SOURCE_DIR}/contracts/out/${name} RESULT_VARIABLE differs)
  if(NOT differs EQUAL 0)
    list(APPEND failed ${name})
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "contracts/out differs from a fresh build: ${failed}; run node contracts/build.js")
endif()
