# Run by cpack after the packages are made, for what CPack cannot say:
# - CPack gives every package with a library under /usr/lib a postinst and a
#   postrm that call ldconfig; the runtime package's ldconfig trigger does
#   that job, so the scripts are taken out again;
# - the library and its development files can be installed for several
#   architectures side by side: "Multi-Arch: same".
# Each package is rebuilt from the same tree and control files.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${deb} NAME)
  if(NOT name MATCHES "^libqor-pos-sdk-core(1|-dev)_")
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${tree} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --raw-extract ${deb} failed")
  endif()
  file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
  file(READ ${tree}/DEBIAN/control control)
  string(STRIP "${control}" control)
  string(APPEND control "\nMulti-Arch: same\n")
  file(WRITE ${tree}/DEBIAN/control "${control}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build ${tree} ${deb}
    OUTPUT_QUIET RESULT_VARIABLE status)
  file(REMOVE_RECURSE ${tree})
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --build ${deb} failed")
  endif()
endforeach()
