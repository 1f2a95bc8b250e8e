# The files that name where the tool is installed, made for one prefix: the manual page (its
# FILES section), the systemd units (the binary their ExecStart= runs) and the cron file (the
# binary, and its folder on PATH). Included by packaging.cmake at configure time and by the
# install script, so that each install names its own prefix: `cmake --install --prefix`, or /usr
# where CPack makes the package.
#
# qjscan_installed_files(PREFIX OUT) reads QJSCAN_SOURCE_DIR, QJSCAN_VERSION, QJSCAN_BINDIR,
# QJSCAN_DOCDIR, QJSCAN_UNITDIR (each relative to the prefix, or absolute) and QJSCAN_GZIP (gzip,
# or empty), and writes OUT/qjscan.1, OUT/qjscan.1.gz, OUT/qjscan@.service,
# OUT/qjscan-watch@.service and OUT/cron/qjscan.

function(qjscan_full_path dir prefix out)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  elseif(prefix STREQUAL "/")
    set(${out} "/${dir}" PARENT_SCOPE)
  else()
    set(${out} "${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# A path as troff prints it: its backslashes and hyphens escaped.
function(qjscan_troff text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Compressed as man and the Debian tools expect, with gzip's -n: no name or time stamp in the
# header, so that every build of one version gives the same bytes.
function(qjscan_gzip source target)
  if(QJSCAN_GZIP)
    execute_process(COMMAND ${QJSCAN_GZIP} -9 -n -c ${source} OUTPUT_FILE ${target}
      COMMAND_ERROR_IS_FATAL ANY)
  else()
    file(ARCHIVE_CREATE OUTPUT ${target} PATHS ${source} FORMAT raw COMPRESSION GZip
      COMPRESSION_LEVEL 9)
  endif()
endfunction()

function(qjscan_installed_files prefix out)
  string(REGEX REPLACE "(.)/+$" "\\1" prefix "${prefix}")
  qjscan_full_path("${QJSCAN_BINDIR}" "${prefix}" bindir)
  qjscan_full_path("${QJSCAN_DOCDIR}" "${prefix}" docdir)
  qjscan_full_path("${QJSCAN_UNITDIR}" "${prefix}" unitdir)
  set(binary "${bindir}/qjscan")

  # systemd reads "%" as the start of a specifier, and a command's path with a blank, a quote or
  # a backslash only inside quotes.
  string(REPLACE "%" "%%" QJSCAN_UNIT_BINARY "${binary}")
  if(binary MATCHES "[ \t\"']" OR binary MATCHES "\\\\")
    string(REPLACE "\\" "\\\\" QJSCAN_UNIT_BINARY "${QJSCAN_UNIT_BINARY}")
    string(REPLACE "\"" "\\\"" QJSCAN_UNIT_BINARY "${QJSCAN_UNIT_BINARY}")
    set(QJSCAN_UNIT_BINARY "\"${QJSCAN_UNIT_BINARY}\"")
  endif()
  # cron hands a command to the shell, once it has read each "%" in it as a new line.
  set(QJSCAN_CRON_BINARY "${binary}")
  if(binary MATCHES "[^A-Za-z0-9/._+%-]")
    string(REPLACE "'" "'\\''" QJSCAN_CRON_BINARY "${QJSCAN_CRON_BINARY}")
    set(QJSCAN_CRON_BINARY "'${QJSCAN_CRON_BINARY}'")
  endif()
  string(REPLACE "%" "\\%" QJSCAN_CRON_BINARY "${QJSCAN_CRON_BINARY}")
  # The tool's folder first, unless it is one of the system's own.
  set(QJSCAN_CRON_PATH "/usr/sbin:/usr/bin:/sbin:/bin")
  if(NOT bindir MATCHES "^(/usr/sbin|/usr/bin|/sbin|/bin)$")
    set(QJSCAN_CRON_PATH "${bindir}:${QJSCAN_CRON_PATH}")
  endif()
  qjscan_troff("${docdir}" QJSCAN_MAN_DOCDIR)
  qjscan_troff("${unitdir}" QJSCAN_MAN_UNITDIR)
  set(PROJECT_VERSION "${QJSCAN_VERSION}")

  configure_file("${QJSCAN_SOURCE_DIR}/docs/qjscan.1.in" "${out}/qjscan.1" @ONLY)
  qjscan_gzip("${out}/qjscan.1" "${out}/qjscan.1.gz")
  foreach(unit qjscan@.service qjscan-watch@.service)
    configure_file("${QJSCAN_SOURCE_DIR}/examples/systemd/${unit}.in" "${out}/${unit}" @ONLY)
  endforeach()
  configure_file("${QJSCAN_SOURCE_DIR}/examples/cron/qjscan.in" "${out}/cron/qjscan" @ONLY)
endfunction()
