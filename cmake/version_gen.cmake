# cmake -DSRC=<tree> -DOUT=<file.c> -DHASH_FILE=<file> -DVERSION_TEXT=.. -DVERSION_TARGET=.. -P version_gen.cmake
cmake_minimum_required(VERSION 3.25)
find_package(Git QUIET)

function(_git out)
  set(value "")
  if(GIT_EXECUTABLE)
    execute_process(COMMAND ${GIT_EXECUTABLE} ${ARGN} WORKING_DIRECTORY ${SRC}
      OUTPUT_VARIABLE value RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
      set(value "")
    endif()
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

_git(GIT_HASH rev-parse --short=8 HEAD)
if(NOT GIT_HASH MATCHES "^[0-9a-f]+$")
  set(GIT_HASH "00000000")
endif()
# Short hashes can grow past 8 digits when they would be ambiguous; the link
# compares exactly 8.
string(SUBSTRING "${GIT_HASH}" 0 8 GIT_HASH)

_git(GIT_BRANCH rev-parse --abbrev-ref HEAD)
if(GIT_BRANCH STREQUAL "")
  set(GIT_BRANCH "unknown")
endif()
_git(GIT_ORIGIN config --get remote.origin.url)
if(GIT_ORIGIN STREQUAL "")
  set(GIT_ORIGIN "unknown")
endif()
_git(GIT_STATUS status --porcelain --untracked-files=no)
if(GIT_STATUS STREQUAL "")
  set(GIT_DIRTY false)
else()
  set(GIT_DIRTY true)
endif()
string(TIMESTAMP BUILD_DATE "%Y-%m-%d" UTC)

file(CONFIGURE OUTPUT ${OUT} CONTENT [[
/* Generated at build time; do not edit. */
#include <stdbool.h>
#include <stdint.h>

const char version_build_git_hash[] = "@GIT_HASH@";
const char version_build_git_branch[] = "@GIT_BRANCH@";
const char version_build_date[] = "@BUILD_DATE@";
const char version_build_version[] = "@VERSION_TEXT@";
const char version_build_git_origin[] = "@GIT_ORIGIN@";
const uint8_t version_build_target = @VERSION_TARGET@;
const bool version_build_is_dirty = @GIT_DIRTY@;
]] @ONLY)
file(CONFIGURE OUTPUT ${HASH_FILE} CONTENT "@GIT_HASH@\n" @ONLY)
