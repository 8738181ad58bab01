# What `cmake --install` puts on a host: the two libraries, the five programs,
# the minimal Lua scripts, example configurations, systemd units and the
# logrotate snippet. Nothing built for tests, benchmarks or fuzzing.
#
# The programs name their own paths (/usr/lib/quelvane for the libraries, the
# Lua scripts and the backup daemon's SSH password mode; /etc/quelvane for
# configuration), so the default prefix is /usr.
# A build tree configured before the install rules existed holds CMake's
# /usr/local; it moves to /usr once, like a new tree.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT
   OR (CMAKE_INSTALL_PREFIX STREQUAL "/usr/local" AND NOT DEFINED QV_INSTALL_PREFIX_CHOSEN))
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Installation prefix" FORCE)
endif()
set(QV_INSTALL_PREFIX_CHOSEN ON CACHE INTERNAL "")
include(GNUInstallDirs)

set(QV_INSTALL_LIBDIR lib/quelvane)
set(QV_INSTALL_FULL_LIBDIR ${CMAKE_INSTALL_PREFIX}/${QV_INSTALL_LIBDIR})
set(QV_INSTALL_CONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/quelvane)
set(QV_INSTALL_UNITDIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)

# An absolute run path: the loader ignores $ORIGIN in a set-uid start, and
# the programs refuse such a start with their own message, which needs the
# library found.
set_target_properties(qvclient qvpolicyd qvlogparse qvlua qvbackup zonepush
  PROPERTIES INSTALL_RPATH ${QV_INSTALL_FULL_LIBDIR})
set_target_properties(qvbase PROPERTIES INSTALL_RPATH "")

install(TARGETS qvbase zonepush LIBRARY DESTINATION ${QV_INSTALL_LIBDIR} NAMELINK_SKIP)
install(TARGETS qvclient qvpolicyd qvlogparse RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS qvlua RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The SSH password mode runs the daemon from this fixed path.
install(TARGETS qvbackup RUNTIME DESTINATION ${QV_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/lua/ DESTINATION ${QV_INSTALL_LIBDIR}/lua
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Units name the installed programs; configure them for the prefix.
foreach(unit qvclient qvbackup qvpolicyd qvlogparse)
  configure_file(${PROJECT_SOURCE_DIR}/etc/systemd/${unit}.service.in
                 ${PROJECT_BINARY_DIR}/etc/systemd/${unit}.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/etc/systemd/${unit}.service DESTINATION ${QV_INSTALL_UNITDIR})
endforeach()

# Configuration belongs to the administrator: an existing file is never
# replaced. The examples hold no secret, but a filled-in qvpolicyd.conf does.
function(qv_install_config source destination mode)
  get_filename_component(name ${source} NAME)
  install(CODE "
    set(target \"\$ENV{DESTDIR}${destination}/${name}\")
    if(EXISTS \"\${target}\")
      message(STATUS \"Kept: \${target}\")
    else()
      # file(INSTALL) puts DESTDIR in front by itself.
      file(INSTALL \"${source}\" DESTINATION \"${destination}\"
           FILE_PERMISSIONS ${mode})
    endif()")
endfunction()
qv_install_config(${PROJECT_SOURCE_DIR}/etc/qvclient.conf ${QV_INSTALL_CONFDIR} "OWNER_READ OWNER_WRITE")
qv_install_config(${PROJECT_SOURCE_DIR}/etc/qvpolicyd.conf ${QV_INSTALL_CONFDIR} "OWNER_READ OWNER_WRITE")
qv_install_config(${PROJECT_SOURCE_DIR}/etc/qvlogparse.conf ${QV_INSTALL_CONFDIR} "OWNER_READ OWNER_WRITE")
qv_install_config(${PROJECT_SOURCE_DIR}/etc/logrotate.d/quelvane ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d
                  "OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ")
