# What `make install` (cmake --install) and the Debian package (dh_auto_install) put on a machine,
# one list for both: the binary, the systemd unit, the environment file, the manual page, the
# documentation and the deployment examples. Paths follow GNUInstallDirs under
# CMAKE_INSTALL_PREFIX; with the prefix /usr the configuration goes to /etc.
include(GNUInstallDirs)

# Relative to the prefix unless absolute; the Debian package passes /lib/systemd/system.
set(AUTHSVC_SYSTEMD_UNITDIR lib/systemd/system CACHE STRING "Where the systemd unit is installed")

set(env_dir ${CMAKE_INSTALL_FULL_SYSCONFDIR}/authsvc)
set(env_file ${env_dir}/authsvc.env)
set(key_file ${env_dir}/jwt.key)
# The Debian package turns this off: its postinst makes the key on the machine it is installed on.
option(AUTHSVC_INSTALL_KEY "make install makes a signing key file when there is none" ON)
set(env_example ${PROJECT_SOURCE_DIR}/deploy/authsvc.env.example)

install(TARGETS authsvc RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# The unit as shipped in deploy/, pointed at this installation's binary and environment file.
set(unit_source ${PROJECT_SOURCE_DIR}/deploy/authsvc.service)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${unit_source})
file(READ ${unit_source} unit)
string(REGEX REPLACE "\nExecStart=[^\n]*" "\nExecStart=${CMAKE_INSTALL_FULL_SBINDIR}/authsvc" unit
       "${unit}")
string(REGEX REPLACE "\nEnvironmentFile=[^\n]*" "\nEnvironmentFile=${env_file}" unit "${unit}")
string(REGEX REPLACE "\nLoadCredential=jwt-key:[^\n]*" "\nLoadCredential=jwt-key:${key_file}" unit
       "${unit}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/install/authsvc.service CONTENT "${unit}" @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/install/authsvc.service DESTINATION ${AUTHSVC_SYSTEMD_UNITDIR})

# The environment file holds the operator's signing key and database: readable by root only, and
# never replaced by a later install (the package leaves that to dpkg, as a conffile).
string(CONFIGURE [[
  if(EXISTS "$ENV{DESTDIR}@env_file@")
    message(STATUS "Kept (it holds local settings): $ENV{DESTDIR}@env_file@")
  else()
    file(INSTALL "@env_example@" DESTINATION "@env_dir@" RENAME authsvc.env
         PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
]] install_env_file @ONLY)
install(CODE "${install_env_file}")

# The signing key: 32 random bytes in base64, root only, made once and then kept, so that the unit
# finds its credential (it would not start without it). Not in the install manifest: uninstalling
# by it leaves the key, like the environment file's settings.
if(AUTHSVC_INSTALL_KEY)
  string(CONFIGURE [[
    if(EXISTS "$ENV{DESTDIR}@key_file@")
      message(STATUS "Kept (the signing key): $ENV{DESTDIR}@key_file@")
    else()
      execute_process(
        COMMAND sh -c "umask 077 && head -c 32 /dev/urandom | base64 > \"$1.new\" && mv \"$1.new\" \"$1\""
                sh "$ENV{DESTDIR}@key_file@"
        RESULT_VARIABLE made)
      if(NOT made EQUAL 0)
        message(FATAL_ERROR "could not make the signing key $ENV{DESTDIR}@key_file@")
      endif()
      message(STATUS "Made (the signing key): $ENV{DESTDIR}@key_file@")
    endif()
  ]] install_key_file @ONLY)
  install(CODE "${install_key_file}")
endif()

# authsvc(8), made from --help of the binary just built and the sections of
# internals/command_line/authsvc.h2m.in, which name this installation's files.
find_program(HELP2MAN help2man)
if(HELP2MAN)
  set(manpage ${CMAKE_BINARY_DIR}/install/authsvc.8)
  set(AUTHSVC_MAN_ENV_FILE ${env_file})
  set(AUTHSVC_MAN_KEY_FILE ${key_file})
  cmake_path(ABSOLUTE_PATH AUTHSVC_SYSTEMD_UNITDIR BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX}
             OUTPUT_VARIABLE AUTHSVC_MAN_UNIT)
  string(APPEND AUTHSVC_MAN_UNIT /authsvc.service)
  set(AUTHSVC_MAN_EXAMPLES ${CMAKE_INSTALL_FULL_DOCDIR}/examples)
  configure_file(${PROJECT_SOURCE_DIR}/internals/command_line/authsvc.h2m.in ${CMAKE_BINARY_DIR}/install/authsvc.h2m @ONLY)
  add_custom_command(OUTPUT ${manpage}
    COMMAND ${HELP2MAN} --no-info --section=8 "--name=authentication service"
            --version-string=${PROJECT_VERSION} --include=${CMAKE_BINARY_DIR}/install/authsvc.h2m
            --output=${manpage} $<TARGET_FILE:authsvc>
    DEPENDS authsvc ${CMAKE_BINARY_DIR}/install/authsvc.h2m
    VERBATIM)
  add_custom_target(manpage ALL DEPENDS ${manpage})
  install(FILES ${manpage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
else()
  message(WARNING "help2man not found: the manual page authsvc(8) is neither built nor installed")
endif()

install(FILES README.md CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The README links to these, relative to itself.
install(DIRECTORY docs DESTINATION ${CMAKE_INSTALL_DOCDIR} FILES_MATCHING PATTERN "*.md")
install(FILES deploy/haproxy.cfg deploy/pgbouncer.ini deploy/userlist.txt deploy/prometheus.yml
              deploy/alerts.yml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
