# The service's version lives in one place: the newest section heading of CHANGELOG.md,
# "## [X.Y.Z] - YYYY-MM-DD". Read before project(), which takes it as the project's version;
# editing the changelog configures the build again.
set(changelog ${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md)
file(STRINGS ${changelog} changelog_headings REGEX "^## ")
list(LENGTH changelog_headings changelog_heading_count)
if(changelog_heading_count EQUAL 0)
  message(FATAL_ERROR "CHANGELOG.md has no version heading")
endif()
list(GET changelog_headings 0 newest_heading)
if(NOT newest_heading MATCHES "^## \\[([0-9]+\\.[0-9]+\\.[0-9]+)\\] - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
  message(FATAL_ERROR "CHANGELOG.md: the newest heading \"${newest_heading}\" is not "
                      "\"## [X.Y.Z] - YYYY-MM-DD\"")
endif()
set(AUTHSVC_VERSION ${CMAKE_MATCH_1})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
