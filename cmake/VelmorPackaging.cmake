# Debian packages (cpack -G DEB in the build folder), one per install component: the runtime
# libraries, the development files, the tools and the desktop debug window. Dependencies on
# system libraries come from dpkg-shlibdeps; the packages depend on each other at the same
# version.
set(CPACK_PACKAGE_NAME velmor)
set(CPACK_PACKAGE_VENDOR "Velmor")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Velmor meter communication libraries")
set(CPACK_PACKAGE_CONTACT "Velmor maintainers <velmor-maintainers@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
if(TARGET VelmorWindowGtk)
  list(APPEND CPACK_COMPONENTS_ALL gtk)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file for the libraries' sonames, so that packages built against them depend on the
# runtime package; binaries ship stripped, as Debian's do.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_STRIP_FILES ON)
# The tools link the libraries of the runtime package, which dpkg-shlibdeps finds here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${PROJECT_BINARY_DIR}/velmorif ${PROJECT_BINARY_DIR}/velmorif/legacy ${PROJECT_BINARY_DIR}/kolvex
  ${PROJECT_BINARY_DIR}/automation ${PROJECT_BINARY_DIR}/decode)

set(_velmor_runtime "libvelmor${PROJECT_VERSION_MAJOR}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${_velmor_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "${_velmor_runtime}-gtk")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "Velmor meter communication libraries\n libVelmorIF2 (meter interface), libVelmorIF (its legacy edition), libKolvex\n (IEC serial link library), libVelmorAuto (automation loader) and libVelmorDecode\n (M-Bus and IEC 62056-21 decoders) for host programs that read and configure meters\n over a serial line or a serial device server.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvelmor-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${_velmor_runtime} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "Velmor meter communication libraries: development files\n Headers under /usr/include/velmor, the CMake package Velmor (components\n VelmorIF2, VelmorIF, Kolvex, VelmorAuto, VelmorDecode) and pkg-config files\n velmorif2, velmorif, kolvex, velmorauto and velmordecode.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME velmor-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${_velmor_runtime} (= ${PROJECT_VERSION}), python3")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "Velmor meter communication tools and simulated meters\n velmorif-cli, kolvex-cli and kolvex-read (Python) drive meters from the command\n line; velmor-meter-sim, velmor-mbus-slave and velmor-zvei-meter simulate meters on\n pseudo-terminals; velmor-register enters automation classes. With the Python\n package velmor.")

set(CPACK_DEBIAN_GTK_PACKAGE_NAME ${_velmor_runtime}-gtk)
set(CPACK_DEBIAN_GTK_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_GTK_PACKAGE_DEPENDS "${_velmor_runtime} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_GTK_DESCRIPTION
  "Velmor meter communication libraries: desktop debug window\n Shows a meter interface object's debug window on a GTK 3 desktop; loaded by the\n libraries when a host shows the window on a display.")

include(CPack)
