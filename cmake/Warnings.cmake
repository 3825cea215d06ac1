# Our own targets build with warnings as errors; third-party headers are system headers.
function(authsvc_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  # Shadowing among locals (a lambda's parameter hiding a capture, say) is an error; a constructor's
  # parameter named after the member it sets is the usual idiom and stays allowed. (g++'s spelling;
  # the fuzz build's clang has no such level.)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wshadow=local)
  endif()
  # g++ 12 reports std::string concatenations as overlapping copies at -O3 (a known false positive).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# authsvc_library(name SOURCES ... DEPS ...): a static library for one package of the service.
function(authsvc_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  authsvc_warnings(${name})
endfunction()
