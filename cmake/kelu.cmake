# Build helpers shared by every directory of the firmware's own code.

# The chip image's compiler writes each function's frame (.su) and its calls after inlining (.ci) beside
# its object, for scripts/chip-stacks; neither changes the code.
if(KELU_Q47)
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-fstack-usage> $<$<COMPILE_LANGUAGE:C,CXX>:-fcallgraph-info=su>)
endif()

# Warnings for our own code only; the dependencies build with their own flags.
add_library(kelu_warnings INTERFACE)
target_compile_options(kelu_warnings INTERFACE
  -Wall -Wextra -Werror -Wformat=2
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>)

# kelu_library(<name> [STATIC|INTERFACE] SOURCES ... [INCLUDES ...] [LIBS ...])
# A library of the firmware's own code with the project's warnings.
function(kelu_library name)
  cmake_parse_arguments(ARG "INTERFACE" "" "SOURCES;INCLUDES;LIBS" ${ARGN})
  if(ARG_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${ARG_INCLUDES})
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${ARG_INCLUDES})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE kelu_warnings)
    _kelu_firmware_preemption(${name})
  endif()
endfunction()

# On the simulator the firmware's own code is preemptible: every function
# entry and exit is a safe point of the virtual CPU. Host code (the simulator,
# test helpers) is not instrumented.
function(_kelu_firmware_preemption name)
  if(NOT KELU_SIM)
    return()
  endif()
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^(core_libs|lib|targets|applications)(/|$)")
    target_link_libraries(${name} PRIVATE sim_preemption)
    target_link_libraries(${name} PUBLIC vcpu)
  endif()
endfunction()

# kelu_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s])
# A GoogleTest executable registered with ctest (sim builds only).
function(kelu_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT KELU_SIM_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main kelu_warnings)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  # Firmware objects live for ever by design (records, service threads, the
  # log's sinks), so leak reports say nothing about the firmware here.
  set(env "KELU_SOURCE_DIR=${CMAKE_SOURCE_DIR};KELU_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(KELU_SANITIZE)
    list(APPEND env "ASAN_OPTIONS=detect_leaks=0")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "unit;${ARG_LABELS}"
    ENVIRONMENT "${env}")
endfunction()

# kelu_pytest(<name> DIR <dir> [EACH] [TIMEOUT s] [LABELS ...])
# A Python unittest suite (the test_*.py files of a directory) registered with ctest: one entry for the
# whole directory, or with EACH one entry "<name>.<file stem>" per file, so that the files run in parallel
# and each has its own time-out. A file added later is picked up at the next build.
function(kelu_pytest name)
  cmake_parse_arguments(ARG "EACH" "DIR;TIMEOUT" "LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(ARG_EACH)
    file(GLOB files CONFIGURE_DEPENDS ${ARG_DIR}/test_*.py)
    foreach(file ${files})
      get_filename_component(stem ${file} NAME_WE)
      _kelu_pytest_entry(${name}.${stem} ${stem}.py)
    endforeach()
  else()
    _kelu_pytest_entry(${name} "test*.py")
  endif()
endfunction()

# One ctest entry of kelu_pytest for the files of ARG_DIR that match pattern.
function(_kelu_pytest_entry test pattern)
  add_test(NAME ${test}
    COMMAND ${Python3_EXECUTABLE} -m unittest discover -v -s ${ARG_DIR} -t ${CMAKE_SOURCE_DIR} -p ${pattern})
  # Python 3.11's discover exits 0 when it found no test (a file whose class a broken decorator made None):
  # an entry that ran nothing fails.
  set_tests_properties(${test} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}"
    FAIL_REGULAR_EXPRESSION "(^|\n)Ran 0 tests in "
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    ENVIRONMENT "KELU_SOURCE_DIR=${CMAKE_SOURCE_DIR};KELU_BINARY_DIR=${CMAKE_BINARY_DIR};PYTHONPATH=${CMAKE_SOURCE_DIR}/tools")
endfunction()

if(KELU_SIM)
  # Debian's test and benchmark libraries are 64-bit only: the 32-bit simulator (sim32) is kelu-sim alone.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(KELU_SIM_TESTS ON)
    find_package(GTest REQUIRED)
  endif()
  # The Python tests run with the interpreter scripts/setup provisions (Debian's, with its python3-*
  # packages), not with whichever python3 a pyenv or a virtualenv puts first on PATH.
  set(KELU_PYTHON /usr/bin/python3 CACHE FILEPATH "Python interpreter of the tests (scripts/setup provisions it)")
  set(Python3_EXECUTABLE ${KELU_PYTHON})
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  if(NOT Python3_EXECUTABLE STREQUAL KELU_PYTHON)
    message(FATAL_ERROR "the tests' interpreter ${KELU_PYTHON} was not found (run scripts/setup)")
  endif()
endif()
