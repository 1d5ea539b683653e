# Where libraries install and how shipped code is hardened; included before any target exists.
#
# Debian keeps libraries in the multiarch folder lib/<triplet>, under /usr and /usr/local alike
# (both are in the dynamic linker's path there). The packages are made from an ordinary build,
# so the folder is chosen here rather than from the prefix at install time. A folder given on the
# command line stays; GNUInstallDirs' own default of an older configuration is replaced.
if(CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version)
  get_property(_velmor_libdir_help CACHE CMAKE_INSTALL_LIBDIR PROPERTY HELPSTRING)
  if(NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR} OR _velmor_libdir_help STREQUAL "Object code libraries (lib)")
    set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH
        "Object code libraries (lib/<triplet> on multiarch systems)" FORCE)
  endif()
endif()

# What the packages ship: checked buffer functions and read-only relocations bound at start-up.
# Fortification needs the optimiser, and the sanitizers bring their own checks.
option(VELMOR_HARDEN "Build with fortified functions, stack protector, full RELRO and immediate binding" ON)
if(VELMOR_HARDEN AND NOT VELMOR_SANITIZE AND NOT VELMOR_FUZZ)
  add_compile_options(-fstack-protector-strong
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
