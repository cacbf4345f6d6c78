# cmake -DSRC=<tree> -DOUT=<header> -DHASH_FILE=<file> -DVERSION_TEXT=.. -DVERSION_TARGET=.. -DGIT_ORIGIN=..
#   -P version_gen.cmake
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
_git(GIT_STATUS status --porcelain --untracked-files=no)
if(GIT_STATUS STREQUAL "")
  set(GIT_DIRTY false)
else()
  set(GIT_DIRTY true)
endif()
# The commit's date, not the day of the build: two builds of one commit are the same on any day and machine.
# Only a tree that is no checkout takes today's date.
_git(COMMIT_TIME log -1 --format=%ct HEAD)
if(COMMIT_TIME MATCHES "^[0-9]+$")
  set(ENV{SOURCE_DATE_EPOCH} "${COMMIT_TIME}")
else()
  unset(ENV{SOURCE_DATE_EPOCH})
endif()
string(TIMESTAMP BUILD_DATE "%Y-%m-%d" UTC)

file(CONFIGURE OUTPUT ${OUT} CONTENT [[
/* Generated at build time; do not edit. */
#pragma once
#define VERSION_BUILD_GIT_HASH "@GIT_HASH@"
#define VERSION_BUILD_GIT_BRANCH "@GIT_BRANCH@"
#define VERSION_BUILD_DATE "@BUILD_DATE@"
#define VERSION_BUILD_VERSION "@VERSION_TEXT@"
#define VERSION_BUILD_GIT_ORIGIN "@GIT_ORIGIN@"
#define VERSION_BUILD_TARGET @VERSION_TARGET@
#define VERSION_BUILD_IS_DIRTY @GIT_DIRTY@
]] @ONLY)
file(CONFIGURE OUTPUT ${HASH_FILE} CONTENT "@GIT_HASH@\n" @ONLY)
