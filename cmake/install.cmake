# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# Installation. The system lives at fixed absolute paths (the programs look
# nowhere else), so every destination is absolute; DESTDIR stages the whole
# tree below another root, e.g. DESTDIR=/tmp/stage cmake --install build.
# scripts/uninstall removes the same files from a fixed list: keep the two in
# step.

set(GRAVLOK_PROGRAM_DIR /sbin/gravlok)
set(GRAVLOK_DIST_DIR ${CMAKE_CURRENT_LIST_DIR}/../dist)

set(GRAVLOK_MODE_PROGRAM
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The firewall commands run as root and change the packet filter: root (and
# its group) only.
set(GRAVLOK_MODE_SCRIPT OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
set(GRAVLOK_MODE_DATA OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

install(TARGETS gravlok dns-skelk gravlok-ctl
        RUNTIME DESTINATION ${GRAVLOK_PROGRAM_DIR}
        PERMISSIONS ${GRAVLOK_MODE_PROGRAM})
install(TARGETS InitFW RestoreFW CheckFW BlockIP UnBlockIP BlockIP6 UnBlockIP6 HoldFW
        RUNTIME DESTINATION ${GRAVLOK_PROGRAM_DIR}
        PERMISSIONS ${GRAVLOK_MODE_SCRIPT})
# The administrator's command on PATH; the programs themselves stay where
# they look for each other.
install(CODE [[
  file(MAKE_DIRECTORY "$ENV{DESTDIR}/usr/sbin")
  file(CREATE_LINK /sbin/gravlok/gravlok-ctl "$ENV{DESTDIR}/usr/sbin/gravlok-ctl" SYMBOLIC)
  message(STATUS "Installing: $ENV{DESTDIR}/usr/sbin/gravlok-ctl -> /sbin/gravlok/gravlok-ctl")
]])

install(FILES ${GRAVLOK_DIST_DIR}/gravlok.service ${GRAVLOK_DIST_DIR}/gravlok-firewall.service
              ${GRAVLOK_DIST_DIR}/dns-skelk.service
        DESTINATION /lib/systemd/system
        PERMISSIONS ${GRAVLOK_MODE_DATA})
install(FILES ${GRAVLOK_DIST_DIR}/gravlok.logrotate
        DESTINATION /etc/logrotate.d RENAME gravlok
        PERMISSIONS ${GRAVLOK_MODE_DATA})
install(FILES ${GRAVLOK_DIST_DIR}/gravlok.8 ${GRAVLOK_DIST_DIR}/dns-skelk.8 ${GRAVLOK_DIST_DIR}/gravlok-ctl.8
        DESTINATION /usr/share/man/man8
        PERMISSIONS ${GRAVLOK_MODE_DATA})
install(FILES ${GRAVLOK_DIST_DIR}/gravlok.conf.5
        DESTINATION /usr/share/man/man5
        PERMISSIONS ${GRAVLOK_MODE_DATA})
# gravlok-ctl's completion, where bash-completion loads it from on demand.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_get_variable(GRAVLOK_COMPLETIONS_DIR bash-completion completionsdir)
endif()
if(NOT GRAVLOK_COMPLETIONS_DIR)
  set(GRAVLOK_COMPLETIONS_DIR /usr/share/bash-completion/completions)
endif()
install(FILES ${GRAVLOK_DIST_DIR}/gravlok-ctl.bash-completion
        DESTINATION ${GRAVLOK_COMPLETIONS_DIR} RENAME gravlok-ctl
        PERMISSIONS ${GRAVLOK_MODE_DATA})
# The Grafana dashboard of the metrics (METRICS), to import.
install(FILES ${GRAVLOK_DIST_DIR}/gravlok-dashboard.json
        DESTINATION /usr/share/gravlok
        PERMISSIONS ${GRAVLOK_MODE_DATA})

# The cache roots (IPv4's, IPv6's) must exist before either program runs (neither creates it),
# and holds what it learns about other hosts: root only. The configuration is
# the administrator's once installed: it is put in place only when missing,
# never overwritten, mode 0600.
install(CODE "set(GRAVLOK_CONF_SOURCE [[${GRAVLOK_DIST_DIR}/gravlok.conf]])")
install(CODE [[
  set(_gravlok_dir "$ENV{DESTDIR}/sbin/gravlok")
  foreach(_cache_root dns dns6)
    file(MAKE_DIRECTORY "${_gravlok_dir}/${_cache_root}")
    file(CHMOD "${_gravlok_dir}/${_cache_root}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  endforeach()
  if(EXISTS "${_gravlok_dir}/gravlok.conf" OR IS_SYMLINK "${_gravlok_dir}/gravlok.conf")
    message(STATUS "Keeping: ${_gravlok_dir}/gravlok.conf (the administrator's)")
  else()
    # file(INSTALL) puts DESTDIR in front of an absolute destination itself.
    file(INSTALL "${GRAVLOK_CONF_SOURCE}" DESTINATION /sbin/gravlok
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
]])
