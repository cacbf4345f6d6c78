# The version record's build inputs: regenerated at every build, written only
# when a value changed, so a new commit or a change of the work tree's state
# rebuilds just the version module.
set(KELU_VERSION_TEXT "0.1.0")
set(KELU_VERSION_TARGET 65)
# The source repository's address in the record: a constant of the build, never the clone's remote (which
# differs from machine to machine).
set(KELU_GIT_ORIGIN "kelu-radio-firmware")
set(KELU_VERSION_OUT "${CMAKE_BINARY_DIR}/generated/version/version_build.h")
set(KELU_GIT_HASH_FILE "${CMAKE_BINARY_DIR}/git_hash")

set(_kelu_version_args
  -DSRC=${CMAKE_SOURCE_DIR}
  -DOUT=${KELU_VERSION_OUT}
  -DHASH_FILE=${KELU_GIT_HASH_FILE}
  -DVERSION_TEXT=${KELU_VERSION_TEXT}
  -DVERSION_TARGET=${KELU_VERSION_TARGET}
  -DGIT_ORIGIN=${KELU_GIT_ORIGIN}
  -P ${CMAKE_SOURCE_DIR}/cmake/version_gen.cmake)

execute_process(COMMAND ${CMAKE_COMMAND} ${_kelu_version_args})
add_custom_target(kelu_version_gen
  COMMAND ${CMAKE_COMMAND} ${_kelu_version_args}
  BYPRODUCTS ${KELU_VERSION_OUT} ${KELU_GIT_HASH_FILE}
  COMMENT "Version record"
  VERBATIM)
