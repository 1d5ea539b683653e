# What an installed host finds besides the libraries and headers: a CMake package with one
# component per library (imported targets Velmor::VelmorIF2, Velmor::VelmorIF, Velmor::Kolvex,
# Velmor::VelmorAuto, Velmor::VelmorDecode) and a pkg-config file per library. Both are relocatable: they find the
# prefix from where they lie.
include(CMakePackageConfigHelpers)

set(VELMOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Velmor)
foreach(_velmor_lib IN ITEMS VelmorIF2 VelmorIF Kolvex VelmorAuto VelmorDecode)
  install(EXPORT Velmor${_velmor_lib}Targets NAMESPACE Velmor::
    DESTINATION ${VELMOR_CMAKE_DIR} COMPONENT dev)
endforeach()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VelmorConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VelmorConfig.cmake INSTALL_DESTINATION ${VELMOR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VelmorConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VelmorConfig.cmake ${PROJECT_BINARY_DIR}/VelmorConfigVersion.cmake
  DESTINATION ${VELMOR_CMAKE_DIR} COMPONENT dev)

# pkg-config: the prefix relative to the .pc file, whatever depth the library folder has.
file(RELATIVE_PATH VELMOR_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" VELMOR_PC_TO_PREFIX "${VELMOR_PC_TO_PREFIX}")
foreach(_velmor_pc IN ITEMS
    "velmorif2|VelmorIF2|meter interface library (C++17 or later)"
    "velmorif|VelmorIF|legacy edition of the meter interface library (C++17 or later)"
    "kolvex|Kolvex|IEC serial link library (C89 or later, or C++)"
    "velmorauto|VelmorAuto|creates meter interface objects by identifier and calls them by DISPID (C99 or later)"
    "velmordecode|VelmorDecode|readings from M-Bus responses and IEC 62056-21 read-outs (C99 or later, or C++17 or later)")
  string(REPLACE "|" ";" _velmor_fields "${_velmor_pc}")
  list(GET _velmor_fields 0 _velmor_file)
  list(GET _velmor_fields 1 VELMOR_PC_LIB)
  list(GET _velmor_fields 2 VELMOR_PC_DESCRIPTION)
  set(VELMOR_PC_NAME ${VELMOR_PC_LIB})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/velmor.pc.in
    ${PROJECT_BINARY_DIR}/pkgconfig/${_velmor_file}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${_velmor_file}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endforeach()
