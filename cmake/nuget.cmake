# The NuGet package Qor.PosSdk.<version>.nupkg in <build>/nuget, made by the
# 64-bit Windows build (cmake/windows.cmake) from what it and its two side
# builds make:
#   lib/net45/, lib/netstandard2.0/   QorPosSdk.dll (Mono's mcs, native build) with its XML
#                                     documentation; net45 also its Mono .dll.config
#   runtimes/linux-x64/native/        the self-contained Linux library (native
#                                     build's bundle/linux-x64), also under its
#                                     plain name, which .NET (Core) looks for
#   runtimes/linux-arm64/native/      the arm64 cross build's self-contained library,
#                                     when QOR_LINUX_ARM64_BUNDLE names its bundle/linux-arm64
#   runtimes/win-x64/native/, runtimes/win-x86/native/   the SDKs' stripped DLLs
#   build/, buildTransitive/          Qor.PosSdk.targets for project types that ignore runtimes/
#   README.md, LICENSE (the Apache License 2.0), THIRD-PARTY-NOTICES.txt (the
#                                     serial library's and the DLLs' runtime libraries')
# Packed with Debian's nuget under Mono; skipped with a message without them.
find_program(QOR_NUGET nuget)
find_program(QOR_HOST_MCS mcs)
find_program(QOR_HOST_MONO mono)
if(NOT QOR_NUGET OR NOT QOR_HOST_MCS OR NOT QOR_HOST_MONO)
  message(STATUS "NuGet package: nuget, mcs or mono not found (install nuget mono-mcs mono-runtime); skipped")
  return()
endif()

set(QOR_NUGET_DIR ${PROJECT_BINARY_DIR}/nuget)
set(QOR_NUGET_PACKAGE ${QOR_NUGET_DIR}/Qor.PosSdk.${PROJECT_VERSION}.nupkg)
set(stage ${QOR_NUGET_DIR}/stage)
set(nuspec ${QOR_NUGET_DIR}/Qor.PosSdk.nuspec)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/bindings/dotnet/Qor.PosSdk.nuspec.in ${nuspec} @ONLY)

set(dotnet ${QOR_NATIVE_DIR}/bindings/dotnet)
set(bundle ${QOR_NATIVE_DIR}/bundle/linux-x64)
set(linux ${stage}/runtimes/linux-x64/native)
set(targets ${CMAKE_CURRENT_SOURCE_DIR}/bindings/dotnet/Qor.PosSdk.targets)
set(QOR_LINUX_ARM64_BUNDLE "" CACHE PATH "The arm64 build's bundle/linux-arm64, packed into runtimes/linux-arm64/native")
set(qor_arm64_commands "")
set(qor_arm64_depends "")
if(QOR_LINUX_ARM64_BUNDLE)
  set(qor_arm64_depends ${QOR_LINUX_ARM64_BUNDLE}/libQOR_POS_SDK_CORE.so.1)
  set(arm64 ${stage}/runtimes/linux-arm64/native)
  set(qor_arm64_commands
    COMMAND ${CMAKE_COMMAND} -E make_directory ${arm64}
    COMMAND ${CMAKE_COMMAND} -E copy ${QOR_LINUX_ARM64_BUNDLE}/libQOR_POS_SDK_CORE.so.1 ${arm64}/
    COMMAND sh -c "cp \"$0\"/libcxx-serial-*.so.1 \"$1\"/" ${QOR_LINUX_ARM64_BUNDLE} ${arm64}
    COMMAND ${CMAKE_COMMAND} -E copy ${QOR_LINUX_ARM64_BUNDLE}/libQOR_POS_SDK_CORE.so.1 ${arm64}/libQOR_POS_SDK_CORE.so)
endif()
add_custom_command(OUTPUT ${QOR_NUGET_PACKAGE}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/lib/net45 ${stage}/lib/netstandard2.0 ${linux}
          ${stage}/runtimes/win-x64/native ${stage}/runtimes/win-x86/native ${stage}/build ${stage}/buildTransitive
  COMMAND ${CMAKE_COMMAND} -E copy ${dotnet}/QorPosSdk.dll ${dotnet}/QorPosSdk.xml ${dotnet}/QorPosSdk.dll.config
          ${stage}/lib/net45/
  COMMAND ${CMAKE_COMMAND} -E copy ${dotnet}/QorPosSdk.dll ${dotnet}/QorPosSdk.xml ${stage}/lib/netstandard2.0/
  COMMAND ${CMAKE_COMMAND} -E copy ${bundle}/libQOR_POS_SDK_CORE.so.1 ${linux}/
  # The serial library under the bundle's name of its own for it.
  COMMAND sh -c "cp \"$0\"/libcxx-serial-*.so.1 \"$1\"/" ${bundle} ${linux}
  COMMAND ${CMAKE_COMMAND} -E copy ${bundle}/libQOR_POS_SDK_CORE.so.1 ${linux}/libQOR_POS_SDK_CORE.so
  ${qor_arm64_commands}
  COMMAND ${CMAKE_COMMAND} -E copy ${QOR_SDK_DLL} ${stage}/runtimes/win-x64/native/
  COMMAND ${CMAKE_COMMAND} -E copy ${QOR_X86_SDK}/bin/libQOR_POS_SDK_CORE.dll ${stage}/runtimes/win-x86/native/
  COMMAND ${CMAKE_COMMAND} -E copy ${targets} ${stage}/build/
  COMMAND ${CMAKE_COMMAND} -E copy ${targets} ${stage}/buildTransitive/
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/bindings/dotnet/README.md
          ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE ${stage}/
  # The notices of what the native libraries carry: the serial library in the
  # Linux one, the runtime libraries linked into the DLLs.
  COMMAND sh -c "{ cat \"$0\"; echo; echo; cat \"$1\"; } > \"$2\""
          ${bundle}/THIRD-PARTY-NOTICES.txt ${QOR_WINDOWS_NOTICES} ${stage}/THIRD-PARTY-NOTICES.txt
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/bindings/dotnet/pack_nuget.py ${QOR_NUGET} ${stage} ${nuspec}
          ${QOR_NUGET_DIR}
  DEPENDS qor_native_simulator qor_windows_x86 qor_windows_zip ${nuspec} ${targets} ${QOR_WINDOWS_NOTICES}
          ${qor_arm64_depends}
          ${CMAKE_CURRENT_SOURCE_DIR}/bindings/dotnet/pack_nuget.py ${CMAKE_CURRENT_SOURCE_DIR}/bindings/dotnet/README.md
  COMMENT "Packing ${QOR_NUGET_PACKAGE}"
  VERBATIM)
add_custom_target(qor_nuget_package ALL DEPENDS ${QOR_NUGET_PACKAGE})
