# Generates the service, start-up hook and command tables from a list of
# applications. Run as a script: cmake -DLIST=<list> -DOUT=<file.cpp> -P <this>.
#
# The list has one entry a line, in start order; '#' starts a comment:
#   service <entry> <stack bytes> <thread name> <application id>
#   hook    <entry> <stack bytes>
#   command <name> <entry> <flags> <stack bytes>
# Command flags are 0, or names of CliCommandFlag bits without the prefix
# joined by '|' (UseShellThread|Exclusive); numbers are accepted too.

cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED LIST OR NOT DEFINED OUT)
  message(FATAL_ERROR "generate_applications: LIST and OUT must be given")
endif()

set(_flag_Default 0)
set(_flag_ParallelSafe 1)
set(_flag_InsomniaSafe 2)
set(_flag_DontAttachStdio 4)
set(_flag_UseShellThread 8)
set(_flag_External 16)
set(_flag_Exclusive 32)

function(_fail line_number text)
  message(FATAL_ERROR "${LIST}:${line_number}: ${text}")
endfunction()

function(_check_identifier line_number value)
  if(NOT value MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    _fail(${line_number} "'${value}' is not a function name")
  endif()
endfunction()

# The kernel takes stacks in 32-bit words, so a size must be whole words.
function(_check_stack line_number value)
  if(NOT value MATCHES "^[0-9]+$" OR value EQUAL 0)
    _fail(${line_number} "stack size '${value}' is not a positive number of bytes")
  endif()
  math(EXPR rest "${value} % 4")
  if(NOT rest EQUAL 0)
    _fail(${line_number} "stack size ${value} is not a multiple of 4")
  endif()
endfunction()

# Quoted as a C string; the list's names are plain words, so only the
# characters C needs escaped are refused.
function(_check_text line_number value)
  if(value MATCHES "[\"\\\\]")
    _fail(${line_number} "'${value}' holds a quote or a backslash")
  endif()
endfunction()

function(_parse_flags line_number text out)
  string(REPLACE "|" ";" parts "${text}")
  set(value 0)
  foreach(part IN LISTS parts)
    if(part MATCHES "^(0x[0-9A-Fa-f]+|[0-9]+)$")
      math(EXPR bit "${part}")
    elseif(DEFINED _flag_${part})
      set(bit ${_flag_${part}})
    else()
      _fail(${line_number} "unknown command flag '${part}'")
    endif()
    math(EXPR value "${value} | ${bit}")
  endforeach()
  if(value GREATER 255)
    _fail(${line_number} "command flags ${text} do not fit in one byte")
  endif()
  set(${out} ${value} PARENT_SCOPE)
endfunction()

file(STRINGS "${LIST}" lines)
set(services "")
set(hooks "")
set(commands "")
set(declarations "")
set(seen_entries "")
set(seen_commands "")
set(line_number 0)
foreach(line IN LISTS lines)
  math(EXPR line_number "${line_number} + 1")
  string(REGEX REPLACE "#.*$" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
  list(LENGTH fields count)
  list(GET fields 0 kind)

  if(kind STREQUAL "service")
    if(NOT count EQUAL 5)
      _fail(${line_number} "a service takes: entry, stack bytes, thread name, application id")
    endif()
    list(GET fields 1 entry)
    list(GET fields 2 stack)
    list(GET fields 3 name)
    list(GET fields 4 appid)
    _check_identifier(${line_number} ${entry})
    _check_stack(${line_number} ${stack})
    _check_text(${line_number} ${name})
    _check_text(${line_number} ${appid})
    string(LENGTH "${name}" name_length)
    if(name_length GREATER 31)
      _fail(${line_number} "thread name '${name}' is longer than a task name (31)")
    endif()
    string(APPEND services "    {${entry}, \"${name}\", \"${appid}\", ${stack}},\n")
    set(declaration "int32_t ${entry}(void* context);")
  elseif(kind STREQUAL "hook")
    if(NOT count EQUAL 3)
      _fail(${line_number} "a hook takes: entry, stack bytes")
    endif()
    list(GET fields 1 entry)
    list(GET fields 2 stack)
    _check_identifier(${line_number} ${entry})
    _check_stack(${line_number} ${stack})
    string(APPEND hooks "    {${entry}, ${stack}},\n")
    set(declaration "void ${entry}(void);")
  elseif(kind STREQUAL "command")
    if(NOT count EQUAL 5)
      _fail(${line_number} "a command takes: name, entry, flags, stack bytes")
    endif()
    list(GET fields 1 name)
    list(GET fields 2 entry)
    list(GET fields 3 flags_text)
    list(GET fields 4 stack)
    _check_text(${line_number} ${name})
    _check_identifier(${line_number} ${entry})
    _check_stack(${line_number} ${stack})
    _parse_flags(${line_number} "${flags_text}" flags)
    # The registry would let the second silently replace the first.
    if(name IN_LIST seen_commands)
      _fail(${line_number} "command '${name}' is listed twice")
    endif()
    list(APPEND seen_commands ${name})
    string(APPEND commands "    {${entry}, \"${name}\", ${stack}, ${flags}},\n")
    set(declaration "void ${entry}(PipeSide* pipe, VornString* args, void* context);")
  else()
    _fail(${line_number} "unknown kind '${kind}' (service, hook or command)")
  endif()

  # One entry may serve several rows; declare it once.
  if(NOT entry IN_LIST seen_entries)
    list(APPEND seen_entries ${entry})
    string(APPEND declarations "${declaration}\n")
  endif()
endforeach()

# C++ has no empty arrays: an empty table gets one zeroed row that its count
# of 0 keeps unread.
function(_table type name rows out)
  if(rows STREQUAL "")
    set(body "const ${type} ${name}[1] = {};\nconst size_t ${name}_COUNT = 0;\n")
  else()
    set(body "const ${type} ${name}[] = {\n${rows}};\nconst size_t ${name}_COUNT = sizeof ${name} / sizeof ${name}[0];\n")
  endif()
  set(${out} "${body}" PARENT_SCOPE)
endfunction()

_table(MellraxInternalApplication MELLRAX_SERVICES "${services}" services_table)
_table(MellraxInternalOnStartHook MELLRAX_ON_SYSTEM_START "${hooks}" hooks_table)
_table(MellraxInternalCommandApplication MELLRAX_CLI_COMMANDS "${commands}" commands_table)

get_filename_component(list_name "${LIST}" NAME)
set(content "// Generated by generate_applications.cmake from ${list_name}; edit the list, not this file.
#include \"applications.h\"

extern \"C\" {

${declarations}
${services_table}
${hooks_table}
${commands_table}
}  // extern \"C\"
")

file(WRITE "${OUT}" "${content}")
