# Debian packages (cpack -G DEB in the build folder), one per install component: the runtime
# libraries, the development files, the tools, the Python package and the desktop debug window.
# Dependencies on system libraries come from dpkg-shlibdeps; the packages depend on each other at
# the same version. cmake/VelmorDebFinish.cmake completes what cpack cannot say (Multi-Arch,
# triggers in place of its ldconfig scripts). tests/install/check_debs.sh runs lintian on them.
set(CPACK_PACKAGE_NAME velmor)
set(CPACK_PACKAGE_VENDOR "Velmor")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# No project-wide summary: cpack would put it before every package's own synopsis (the first line
# of its description; cpack indents the lines after it).
# A list address on a domain of our own, never a person.
set(CPACK_PACKAGE_CONTACT "Velmor maintainers <velmor-maintainers@velmor.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools python)
if(TARGET VelmorWindowGtk)
  list(APPEND CPACK_COMPONENTS_ALL gtk)
endif()
# Packaging revision 1 of the release: the Debian changelog is then changelog.Debian.gz.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(VELMOR_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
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
  ${PROJECT_BINARY_DIR}/automation ${PROJECT_BINARY_DIR}/decode
  # The automation loader is built in the installed library folder's place (automation/).
  ${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR})
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/VelmorDebFinish.cmake)

set(_velmor_runtime "libvelmor${PROJECT_VERSION_MAJOR}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${_velmor_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "${_velmor_runtime}-gtk")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "meter interface and IEC serial link libraries\nlibVelmorIF2 (meter interface), libVelmorIF (its legacy edition),\nlibKolvex (IEC serial link library), libVelmorAuto (automation loader) and\nlibVelmorDecode (M-Bus and IEC 62056-21 decoders) for host programs that\nread and configure meters over a serial line or a serial device server.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvelmor-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${_velmor_runtime} (= ${VELMOR_DEB_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "development files for the Velmor meter libraries\nHeaders under /usr/include/velmor, the CMake package Velmor (components\nVelmorIF2, VelmorIF, Kolvex, VelmorAuto, VelmorDecode) and pkg-config files\nvelmorif2, velmorif, kolvex, velmorauto and velmordecode.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME velmor-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
  "${_velmor_runtime} (= ${VELMOR_DEB_VERSION}), python3-velmor (= ${VELMOR_DEB_VERSION}), python3:any")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "command-line tools and simulated meters for Velmor meters\nvelmorif-cli, kolvex-cli and kolvex-read (Python) drive meters from the\ncommand line; velmor-meter-sim, velmor-mbus-slave and velmor-zvei-meter\nsimulate meters on pseudo-terminals; velmor-register enters automation\nclasses.")

# Architecture-dependent: the package names the library folder of its architecture.
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-velmor)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${_velmor_runtime} (= ${VELMOR_DEB_VERSION}), python3:any")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
  "Python 3 package for the Velmor meter libraries\nThe module velmor creates meter interface objects and calls their members,\nruns exchanges of the IEC serial link library and decodes M-Bus responses\nand IEC 62056-21 read-outs, through ctypes.")

set(CPACK_DEBIAN_GTK_PACKAGE_NAME ${_velmor_runtime}-gtk)
set(CPACK_DEBIAN_GTK_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_GTK_PACKAGE_DEPENDS "${_velmor_runtime} (= ${VELMOR_DEB_VERSION})")
set(CPACK_DEBIAN_GTK_DESCRIPTION
  "GTK 3 debug window for the Velmor meter libraries\nShows a meter interface object's debug window on a GTK 3 desktop; loaded\nby the libraries when a host shows the window on a display.")

# What a Debian package holds besides its files: the copyright, the Debian changelog
# (compressed reproducibly), lintian overrides with their reasons, and maintainer files.
set(_velmor_deb ${PROJECT_BINARY_DIR}/debian)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${_velmor_deb}/changelog.Debian @ONLY)
execute_process(COMMAND gzip -9nf ${_velmor_deb}/changelog.Debian COMMAND_ERROR_IS_FATAL ANY)
foreach(_velmor_component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${_velmor_component} _velmor_upper)
  set(_velmor_package ${CPACK_DEBIAN_${_velmor_upper}_PACKAGE_NAME})
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${_velmor_deb}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_velmor_package} COMPONENT ${_velmor_component})
  # Overrides for every package (all.lintian-overrides), then the package's own.
  set(_velmor_overrides ${_velmor_deb}/${_velmor_package}.lintian-overrides)
  file(READ ${PROJECT_SOURCE_DIR}/cmake/debian/all.lintian-overrides _velmor_text)
  set(_velmor_own ${PROJECT_SOURCE_DIR}/cmake/debian/${_velmor_component}.lintian-overrides)
  if(EXISTS ${_velmor_own})
    file(READ ${_velmor_own} _velmor_own_text)
    string(APPEND _velmor_text "${_velmor_own_text}")
  endif()
  file(CONFIGURE OUTPUT ${_velmor_overrides} CONTENT "${_velmor_text}" @ONLY)
  install(FILES ${_velmor_overrides} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    RENAME ${_velmor_package} COMPONENT ${_velmor_component})
endforeach()
# The libraries' cache update runs once per dpkg run through the trigger, not per package.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
# The Python package is compiled on installation and the compiled files go with it.
foreach(_velmor_script postinst prerm)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/python3-velmor.${_velmor_script}
    ${_velmor_deb}/python/${_velmor_script} COPYONLY)
  list(APPEND CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${_velmor_deb}/python/${_velmor_script})
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Read by cmake/VelmorDebFinish.cmake.
set(CPACK_VELMOR_MULTIARCH_SAME ${_velmor_runtime} ${_velmor_runtime}-gtk)
set(CPACK_VELMOR_TRIGGERED ${_velmor_runtime})

include(CPack)
