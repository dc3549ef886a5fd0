# Finds libdeflate (Debian: libdeflate-dev), which ships a pkg-config file
# but, before 1.15, no CMake package, and makes it the imported target
# Libdeflate::Libdeflate.
#
# Sets Libdeflate_FOUND, Libdeflate_VERSION, Libdeflate_INCLUDE_DIRS and
# Libdeflate_LIBRARIES; the cache entries Libdeflate_INCLUDE_DIR and
# Libdeflate_LIBRARY may be set to point it elsewhere. pkg-config, where
# there is one, only hints where to look, so no path it reports ends up in a
# target. Installed beside veldr's CMake package, as FindSPNG.cmake is.

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(PC_Libdeflate QUIET libdeflate)
endif()

find_path(Libdeflate_INCLUDE_DIR libdeflate.h HINTS ${PC_Libdeflate_INCLUDEDIR} ${PC_Libdeflate_INCLUDE_DIRS})
find_library(Libdeflate_LIBRARY deflate HINTS ${PC_Libdeflate_LIBDIR} ${PC_Libdeflate_LIBRARY_DIRS})
mark_as_advanced(Libdeflate_INCLUDE_DIR Libdeflate_LIBRARY)

if(Libdeflate_INCLUDE_DIR AND EXISTS "${Libdeflate_INCLUDE_DIR}/libdeflate.h")
  file(STRINGS "${Libdeflate_INCLUDE_DIR}/libdeflate.h" libdeflate_version_line
    REGEX "^#define LIBDEFLATE_VERSION_STRING +\"[^\"]+\"")
  string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" Libdeflate_VERSION "${libdeflate_version_line}")
  unset(libdeflate_version_line)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Libdeflate
  REQUIRED_VARS Libdeflate_LIBRARY Libdeflate_INCLUDE_DIR
  VERSION_VAR Libdeflate_VERSION)

if(Libdeflate_FOUND)
  set(Libdeflate_INCLUDE_DIRS ${Libdeflate_INCLUDE_DIR})
  set(Libdeflate_LIBRARIES ${Libdeflate_LIBRARY})
  if(NOT TARGET Libdeflate::Libdeflate)
    add_library(Libdeflate::Libdeflate UNKNOWN IMPORTED)
    set_target_properties(Libdeflate::Libdeflate PROPERTIES
      IMPORTED_LOCATION "${Libdeflate_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${Libdeflate_INCLUDE_DIR}")
  endif()
endif()
