# The one date that every time stamp in the packages and man pages takes, so
# that two builds of the same tree give byte-identical files: the date of the
# newest entry of the Debian changelog (as Debian's own tools take it), or
# SOURCE_DATE_EPOCH when it is set at configure time.
set(QOR_DEB_CHANGELOG_DATE "Sat, 02 Jan 2027 12:00:00 +0000")
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(QOR_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND date -u -d "${QOR_DEB_CHANGELOG_DATE}" +%s
    OUTPUT_VARIABLE QOR_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE QOR_DATE_STATUS)
  if(NOT QOR_DATE_STATUS EQUAL 0 OR NOT QOR_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    message(FATAL_ERROR "date could not read the changelog date '${QOR_DEB_CHANGELOG_DATE}'")
  endif()
endif()
