# Where libraries install and how shipped code is hardened; included before any target exists.
#
# Debian keeps libraries in the multiarch folder lib/<triplet>, under /usr and /usr/local alike
# (both are in the dynamic linker's path there). The packages are made from an ordinary build,
# so the folder is chosen here rather than from the prefix at install time.
if(CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH
      "Object code libraries (DIR/lib/<triplet> on multiarch systems)")
endif()

# What the packages ship: checked buffer functions and read-only relocations bound at start-up.
# Fortification needs the optimiser, and the sanitizers bring their own checks.
option(VELMOR_HARDEN "Build with fortified functions, stack protector, full RELRO and immediate binding" ON)
if(VELMOR_HARDEN AND NOT VELMOR_SANITIZE AND NOT VELMOR_FUZZ)
  add_compile_options(-fstack-protector-strong
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
