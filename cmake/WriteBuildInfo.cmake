# cmake -DSOURCE_DIR=... -DVERSION=... [-DREVISION=...] -DTEMPLATE=... -DOUTPUT=... -P WriteBuildInfo.cmake
# The revision is REVISION when given (the package is built from a copy of the source, outside
# git), else HEAD's abbreviated hash when SOURCE_DIR is the top of a git checkout, and "unknown"
# otherwise (a source archive, or a tree without git).
if(NOT REVISION)
  set(REVISION unknown)
  find_program(GIT git)
endif()
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE top_status
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(top_status EQUAL 0)
    file(REAL_PATH ${top} top)
    file(REAL_PATH ${SOURCE_DIR} source)
  endif()
  if(top_status EQUAL 0 AND top STREQUAL source)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                    OUTPUT_VARIABLE head RESULT_VARIABLE head_status
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(head_status EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
      set(REVISION ${head})
    endif()
  endif()
endif()
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
