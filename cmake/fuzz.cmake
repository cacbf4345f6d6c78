# The fuzz build: clang's libFuzzer over the simulator build with the sanitizers. Coverage feedback is
# added per fuzz target, to the code it fuzzes (kelu_fuzz_target's COVERAGE), not to the virtual CPU and
# the runtime around it, whose paths say nothing about the input and would only slow every safe point.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT KELU_SANITIZE)
  message(FATAL_ERROR "KELU_FUZZ needs clang and KELU_SANITIZE (cmake --preset fuzz)")
endif()
