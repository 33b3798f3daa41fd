# What `cmake --install` puts where. The places are absolute: mendctl, the
# tools and their files find each other at fixed paths, so the prefix plays
# no part. DESTDIR stages the installation under another root. Every mode is
# given here, whatever the installer's umask.
set(MENDSUITE_EXEC OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS mendctl DESTINATION /usr/bin PERMISSIONS ${MENDSUITE_EXEC} SETUID)
install(TARGETS fixinst fixdel fxwsvc fxwsetup DESTINATION /usr/sbin PERMISSIONS ${MENDSUITE_EXEC})
# fxwsvc's transfer child, at the fixed path fxwsvc executes. Not readable by
# the transfer user, so that the kernel starts it undumpable: no process of
# that user can trace it before it has made itself so.
install(TARGETS fxwfetch DESTINATION /usr/lib/mendsuite
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
# The publisher's tool needs no privileges.
install(TARGETS fixrepo DESTINATION /usr/bin PERMISSIONS ${MENDSUITE_EXEC})
# The management client runs as the invoking user: not set-user-ID.
install(TARGETS mendctl-cim DESTINATION /usr/sadm/lib/mendsuite PERMISSIONS ${MENDSUITE_EXEC})
install(FILES data/Config.properties DESTINATION /usr/lib/patch
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The record of installs and removals is rotated by logrotate.
install(FILES packaging/logrotate DESTINATION /etc/logrotate.d RENAME mendsuite
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

install(CODE "set(MENDSUITE_DATA \"${CMAKE_CURRENT_SOURCE_DIR}/data\")")
install(CODE [[
  set(root "$ENV{DESTDIR}")
  # The directories of the suite: spool and source readable by all, the
  # database readable by all (install logs), the backout place root's alone,
  # the history readable by all.
  foreach(entry
      "/etc/patch:755" "/var/spool/patch:755" "/var/spool/patch-source:755"
      "/var/lib/mendsuite:755" "/var/lib/mendsuite/installed:755" "/var/lib/mendsuite/backout:700"
      "/var/log/mendsuite:755")
    string(REPLACE ":" ";" entry "${entry}")
    list(GET entry 0 dir)
    list(GET entry 1 mode)
    file(MAKE_DIRECTORY "${root}${dir}")
    if(mode STREQUAL "700")
      file(CHMOD "${root}${dir}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    else()
      file(CHMOD "${root}${dir}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
           GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
  # The site's own files are never overwritten, not even by a link.
  foreach(file patch.conf authorizations)
    if(EXISTS "${root}/etc/patch/${file}" OR IS_SYMLINK "${root}/etc/patch/${file}")
      message(STATUS "Kept: ${root}/etc/patch/${file}")
    else()
      file(INSTALL "${MENDSUITE_DATA}/${file}" DESTINATION /etc/patch
           PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  endforeach()
]])
