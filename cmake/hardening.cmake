# Hardening of release builds, the flags Debian builds its packages with:
# checked buffer functions, stack protector, read-only relocations bound at
# load time. The Windows cross build goes without them: its linker has no -z
# options (it marks images ASLR- and DEP-compatible by default) and the stack
# protector would pull in a runtime DLL. Sanitizer builds go without them (FORTIFY's checked functions hide
# accesses from AddressSanitizer) and so do Debug builds (FORTIFY needs -O).
if(QOR_SANITIZE STREQUAL "" AND NOT WIN32)
  set(QOR_RELEASE_CONFIG "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  add_compile_options(
    "$<${QOR_RELEASE_CONFIG}:-D_FORTIFY_SOURCE=2>"
    "$<${QOR_RELEASE_CONFIG}:-fstack-protector-strong>"
    "$<${QOR_RELEASE_CONFIG}:-Wformat;-Werror=format-security>")
  if(WIN32)
    # mingw-w64 keeps the stack guard and the checked functions in libssp,
    # which the driver links (statically) when told at link time. PE
    # binaries get ASLR and DEP from the linker's defaults.
    add_link_options("$<${QOR_RELEASE_CONFIG}:-fstack-protector-strong>")
  else()
    add_link_options("$<${QOR_RELEASE_CONFIG}:LINKER:-z,relro,-z,now>")
  endif()
endif()
