# Hardening of release builds, the flags Debian builds its packages with:
# checked buffer functions, stack protector, read-only relocations bound at
# load time. Sanitizer builds go without them (FORTIFY's checked functions hide
# accesses from AddressSanitizer) and so do Debug builds (FORTIFY needs -O).
if(QOR_SANITIZE STREQUAL "")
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
