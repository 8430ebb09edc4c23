# sipstack_library_soname(<library file> <variable>): the soname of a shared
# library (what dlopen() is given for a library opened at its first use, see
# src/core/lazy_library.h), read with readelf at configure time.
function(sipstack_library_soname library variable)
  find_program(READELF_EXECUTABLE NAMES readelf ${CMAKE_READELF} REQUIRED)
  get_filename_component(real "${library}" REALPATH)
  execute_process(COMMAND ${READELF_EXECUTABLE} -d "${real}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT dynamic MATCHES "Library soname: \\[([^]]+)\\]")
    message(FATAL_ERROR "no soname found in ${library}")
  endif()
  set(${variable} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
