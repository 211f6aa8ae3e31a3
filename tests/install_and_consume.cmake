# Installs the built package into a scratch prefix and builds the consumer
# project against it, once through find_package(gorvel) and once through
# pkg-config. Run with cmake -P.

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${ARGV}")
    message(FATAL_ERROR "failed (${rc}): ${shown}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

foreach(required
    include/gorvel/buffer.hpp include/gorvel/bfloat16.hpp include/gorvel/safetensors.hpp
    include/gorvel/gorvel.hpp include/gorvel/version.hpp lib/cmake/gorvel/gorvelConfig.cmake
    lib/pkgconfig/gorvel.pc)
  if(NOT EXISTS "${prefix}/${required}")
    message(FATAL_ERROR "the install lacks ${required}")
  endif()
endforeach()
file(GLOB sonames "${prefix}/lib/libgorvel.so.*")
if(NOT sonames)
  message(FATAL_ERROR "the install lacks a versioned libgorvel.so")
endif()

# Through the CMake package.
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/cmake-build"
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
    -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build "${WORK_DIR}/cmake-build")
run("${WORK_DIR}/cmake-build/consumer" "${WORK_DIR}")

# The README's host program, without a device: a corpus of damaged files and
# wrong requests, each caught with its kind, then a synthetic source model
# converted and read back.
set(tool "${BUILD_DIR}/tools/gorvel")
if(EXISTS "${tool}")
  set(model "${WORK_DIR}/host-model")
  file(MAKE_DIRECTORY "${WORK_DIR}/host-scratch")
  run("${tool}" synth "${model}" --layers 1 --quiet)
  run("${WORK_DIR}/cmake-build/host_example" "${WORK_DIR}/host-scratch" "${model}"
      model.layers.0.self_attn.q_proj.weight)
  if(NOT EXISTS "${model}/model.gorv")
    message(FATAL_ERROR "the host program did not convert ${model}")
  endif()
endif()

# Through pkg-config.
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} "${prefix}/lib/pkgconfig")
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs gorvel
  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know gorvel")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
# A host that builds with strict warnings compiles the headers cleanly.
run(${CMAKE_CXX_COMPILER} -std=c++17 -Wall -Wextra -Wshadow -Werror "${SOURCE_DIR}/consumer.cpp" -o "${WORK_DIR}/pc-consumer"
    ${flags} -Wl,-rpath,${prefix}/lib)
run("${WORK_DIR}/pc-consumer" "${WORK_DIR}")
