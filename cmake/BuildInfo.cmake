# build_info: a generated header with the version and the git revision the binary is built from.
# The revision is asked of git at every build (a commit needs no new configure); the header is
# rewritten only when its text changes, so an unchanged revision recompiles nothing.
set(AUTHSVC_REVISION "" CACHE STRING
    "The revision to report instead of asking git (a build from a copy of the source)")
set(build_info_dir ${CMAKE_BINARY_DIR}/generated)
set(build_info_header ${build_info_dir}/build_info/build_info.hpp)
add_custom_target(build_info_header
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR} -DVERSION=${AUTHSVC_VERSION}
          -DREVISION=${AUTHSVC_REVISION}
          -DTEMPLATE=${CMAKE_CURRENT_SOURCE_DIR}/cmake/build_info.hpp.in
          -DOUTPUT=${build_info_header} -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/WriteBuildInfo.cmake
  BYPRODUCTS ${build_info_header}
  VERBATIM)
add_library(build_info INTERFACE)
target_include_directories(build_info INTERFACE ${build_info_dir})
add_dependencies(build_info build_info_header)
