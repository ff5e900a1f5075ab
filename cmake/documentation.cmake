# Documentation: the man pages, made from their scdoc sources in docs/man at
# build time (scdoc is a Debian package and needs no network), and the
# project's documents. Both are installed by `cmake --install`.

find_program(QOR_SCDOC scdoc)
set(QOR_MAN_PAGES
  "qor_host.1\;tools"
  "qor-terminal-simulator.1\;tools"
  "qor_pos_sdk.3\;development")
if(QOR_SCDOC)
  set(QOR_MAN_OUTPUTS "")
  foreach(entry ${QOR_MAN_PAGES})
    list(GET entry 0 page)
    list(GET entry 1 component)
    string(REGEX MATCH "[0-9]$" section ${page})
    set(source ${PROJECT_SOURCE_DIR}/docs/man/${page}.scd)
    set(output ${PROJECT_BINARY_DIR}/man/${page}.gz)
    # Compressed as Debian ships man pages; -n keeps the file reproducible,
    # and SOURCE_DATE_EPOCH gives the page's date (cmake/source_date.cmake).
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${QOR_SOURCE_DATE_EPOCH}
        sh -c "\"$0\" < \"$1\" > \"$2.roff\" && gzip -9n -c \"$2.roff\" > \"$2\""
        ${QOR_SCDOC} ${source} ${output}
      DEPENDS ${source}
      COMMENT "Man page ${page}"
      VERBATIM)
    list(APPEND QOR_MAN_OUTPUTS ${output})
    if(component STREQUAL "development" OR (TARGET qor_host AND TARGET qor-terminal-simulator))
      install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
    endif()
  endforeach()
  add_custom_target(qor_man_pages ALL DEPENDS ${QOR_MAN_OUTPUTS})
else()
  message(WARNING "scdoc not found (Debian package scdoc): the man pages are neither built nor installed")
endif()

# The documents, beside the development files. The Debian packages carry
# them in their own directories (cmake/debian.cmake).
set(QOR_DOCUMENTS
  ${PROJECT_SOURCE_DIR}/README.md
  ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  ${PROJECT_SOURCE_DIR}/LICENSE)
file(GLOB QOR_DOCUMENT_PAGES ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${QOR_DOCUMENTS} ${QOR_DOCUMENT_PAGES}
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT documentation)
install(FILES ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt ${PROJECT_SOURCE_DIR}/examples/ip_transaction.c
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT documentation)
