# What `cmake --install` puts on a host: the two libraries, the five programs,
# the minimal Lua scripts, the example configurations (copied into /etc where
# missing), systemd units, sysusers.d and tmpfiles.d files, the logrotate
# snippet and the README. Nothing built for tests, benchmarks or fuzzing.
#
# The programs name their own paths (/usr/lib/quelvane for the libraries, the
# Lua scripts and the backup daemon's SSH password mode; /etc/quelvane for
# configuration), so /usr is the only prefix that works.
# A build tree configured before the install rules existed holds CMake's
# /usr/local; it moves to /usr once, like a new tree.
set(QV_PREFIX /usr)
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT
   OR (CMAKE_INSTALL_PREFIX STREQUAL "/usr/local" AND NOT DEFINED QV_INSTALL_PREFIX_CHOSEN))
  set(CMAKE_INSTALL_PREFIX ${QV_PREFIX} CACHE PATH "Installation prefix" FORCE)
endif()
set(QV_INSTALL_PREFIX_CHOSEN ON CACHE INTERNAL "")
include(GNUInstallDirs)

# Before anything is copied: a tree elsewhere would hold programs that find
# neither their libraries nor their helpers. DESTDIR stages the same paths.
install(CODE "
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL \"${QV_PREFIX}\")
    message(FATAL_ERROR \"Refusing the prefix '\${CMAKE_INSTALL_PREFIX}': the programs look for their \"
      \"libraries, Lua scripts and helpers under ${QV_PREFIX}/lib/quelvane, so ${QV_PREFIX} is the only \"
      \"prefix. Use DESTDIR to put the tree somewhere else.\")
  endif()")

set(QV_INSTALL_LIBDIR lib/quelvane)
set(QV_INSTALL_FULL_LIBDIR ${CMAKE_INSTALL_PREFIX}/${QV_INSTALL_LIBDIR})
set(QV_INSTALL_CONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/quelvane)
set(QV_INSTALL_UNITDIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
set(QV_INSTALL_EXAMPLEDIR ${CMAKE_INSTALL_FULL_DATAROOTDIR}/quelvane/examples)
set(QV_INSTALL_DOCDIR ${CMAKE_INSTALL_FULL_DATAROOTDIR}/doc/quelvane)

# Every directory the install may make gets 0755 whatever the umask: under
# 027 the customer-run SSH password mode and qvlua could not reach
# /usr/lib/quelvane. The default directory permissions did not win over the
# umask, so the directories are made here first, each missing component
# with its mode; existing ones are left as they are.
set(QV_INSTALL_DIRS
  ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_SBINDIR}
  ${QV_INSTALL_FULL_LIBDIR}/lua/quelvane ${QV_INSTALL_UNITDIR}
  ${CMAKE_INSTALL_PREFIX}/lib/sysusers.d ${CMAKE_INSTALL_PREFIX}/lib/tmpfiles.d
  ${QV_INSTALL_EXAMPLEDIR} ${QV_INSTALL_DOCDIR}
  ${QV_INSTALL_CONFDIR} ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d)
install(CODE "
  foreach(dir ${QV_INSTALL_DIRS})
    set(path \"\")
    string(REPLACE \"/\" \";\" parts \"\$ENV{DESTDIR}\${dir}\")
    foreach(part IN LISTS parts)
      if(part STREQUAL \"\")
        continue()
      endif()
      string(APPEND path \"/\${part}\")
      if(NOT IS_DIRECTORY \"\${path}\")
        file(MAKE_DIRECTORY \"\${path}\")
        file(CHMOD \"\${path}\" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
             GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      endif()
    endforeach()
  endforeach()")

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
# The account of the policy daemon's worker and the daemons' directories,
# made at boot and by systemd-sysusers / systemd-tmpfiles --create.
install(FILES ${PROJECT_SOURCE_DIR}/etc/sysusers.d/quelvane.conf DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/sysusers.d)
install(FILES ${PROJECT_SOURCE_DIR}/etc/tmpfiles.d/quelvane.conf DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/tmpfiles.d)
# The log parser's shipped rules belong to the install, not to the
# administrator: every upgrade replaces them, and the example configuration
# includes them.
install(FILES ${PROJECT_SOURCE_DIR}/etc/qvlogparse.rules DESTINATION ${CMAKE_INSTALL_FULL_DATAROOTDIR}/quelvane
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# postfix's header_checks for local submission names it (see the README).
install(FILES ${PROJECT_SOURCE_DIR}/etc/qvpolicyd-submitter.regexp DESTINATION ${CMAKE_INSTALL_FULL_DATAROOTDIR}/quelvane
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The units' Documentation= points here.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${QV_INSTALL_DOCDIR})

# Configuration belongs to the administrator. The examples live under
# /usr/share and are recorded in the install manifest; a copy goes into /etc
# where the file is missing, or where it still equals the example of the
# previous install (nobody edited it, so it follows the new version). The
# copies are not recorded: removing what the manifest lists never takes an
# edited configuration with it.
set(QV_EXAMPLES
  "qvclient.conf|${PROJECT_SOURCE_DIR}/etc/qvclient.conf|${QV_INSTALL_CONFDIR}/qvclient.conf|600"
  "qvpolicyd.conf|${PROJECT_SOURCE_DIR}/etc/qvpolicyd.conf|${QV_INSTALL_CONFDIR}/qvpolicyd.conf|600"
  "qvlogparse.conf|${PROJECT_SOURCE_DIR}/etc/qvlogparse.conf|${QV_INSTALL_CONFDIR}/qvlogparse.conf|600"
  "logrotate|${PROJECT_SOURCE_DIR}/etc/logrotate.d/quelvane|${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d/quelvane|644")
foreach(entry ${QV_EXAMPLES})
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 source)
  list(GET fields 2 target)
  list(GET fields 3 mode)
  # Before the new example replaces the old one: was the copy left as it was?
  install(CODE "
    set(qv_example \"\$ENV{DESTDIR}${QV_INSTALL_EXAMPLEDIR}/${name}\")
    set(qv_target \"\$ENV{DESTDIR}${target}\")
    set(qv_follow_${name} OFF)
    if(EXISTS \"\${qv_target}\" AND EXISTS \"\${qv_example}\")
      file(SHA256 \"\${qv_target}\" qv_have)
      file(SHA256 \"\${qv_example}\" qv_old)
      if(qv_have STREQUAL qv_old)
        set(qv_follow_${name} ON)
      endif()
    endif()")
  install(FILES ${source} DESTINATION ${QV_INSTALL_EXAMPLEDIR} RENAME ${name})
  if(mode STREQUAL "600")
    set(perms OWNER_READ OWNER_WRITE)
  else()
    set(perms OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
  install(CODE "
    set(qv_example \"\$ENV{DESTDIR}${QV_INSTALL_EXAMPLEDIR}/${name}\")
    set(qv_target \"\$ENV{DESTDIR}${target}\")
    if(EXISTS \"\${qv_target}\" AND NOT qv_follow_${name})
      file(SHA256 \"\${qv_target}\" qv_have)
      file(SHA256 \"\${qv_example}\" qv_new)
      if(NOT qv_have STREQUAL qv_new)
        set(qv_why \"\")
        if(\"${name}\" STREQUAL \"qvlogparse.conf\")
          # Rules of an older version held in the file itself never get
          # the shipped fixes: say so where the upgrade reports it.
          file(STRINGS \"\${qv_target}\" qv_rules REGEX \"^[ \\t]*(NEW|UPDATE|DONE):\")
          file(STRINGS \"\${qv_target}\" qv_include
               REGEX \"^[ \\t]*INCLUDE:[ \\t]*${CMAKE_INSTALL_FULL_DATAROOTDIR}/quelvane/qvlogparse.rules[ \\t]*$\")
          if(qv_rules AND NOT qv_include)
            set(qv_why \"; it holds rule lines of its own and no INCLUDE: ${CMAKE_INSTALL_FULL_DATAROOTDIR}/quelvane/qvlogparse.rules, so it keeps its old rules and gets none of the shipped rule fixes\")
          endif()
        endif()
        message(STATUS \"Kept: \${qv_target} (the example is \${qv_example}\${qv_why})\")
      endif()
    else()
      message(STATUS \"Copying the example: \${qv_target}\")
      # Written under a temporary name, given its mode, then renamed: a
      # filled-in configuration may hold secrets, and a reader never sees
      # half a file.
      get_filename_component(qv_dir \"\${qv_target}\" DIRECTORY)
      file(COPY_FILE \"\${qv_example}\" \"\${qv_target}.qv-new\")
      file(CHMOD \"\${qv_target}.qv-new\" PERMISSIONS ${perms})
      file(RENAME \"\${qv_target}.qv-new\" \"\${qv_target}\")
    endif()")
endforeach()
