# Finds libspng (Debian: libspng-dev), which ships a pkg-config file but no
# CMake package, and makes it the imported target SPNG::SPNG.
#
# Sets SPNG_FOUND, SPNG_VERSION, SPNG_INCLUDE_DIRS and SPNG_LIBRARIES; the
# cache entries SPNG_INCLUDE_DIR and SPNG_LIBRARY may be set to point it
# elsewhere. pkg-config, where there is one, only hints where to look, so no
# path it reports ends up in a target.
#
# It is installed beside veldr's CMake package too: the static libveldr needs
# libspng at the consumer's link, found there as it was found here.

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(PC_SPNG QUIET spng)
endif()

find_path(SPNG_INCLUDE_DIR spng.h HINTS ${PC_SPNG_INCLUDEDIR} ${PC_SPNG_INCLUDE_DIRS})
find_library(SPNG_LIBRARY spng HINTS ${PC_SPNG_LIBDIR} ${PC_SPNG_LIBRARY_DIRS})
mark_as_advanced(SPNG_INCLUDE_DIR SPNG_LIBRARY)

# A directory given by hand must hold the header, or the build would only
# fail later, at the first #include <spng.h>.
if(SPNG_INCLUDE_DIR AND NOT EXISTS "${SPNG_INCLUDE_DIR}/spng.h")
  set(SPNG_INCLUDE_DIR SPNG_INCLUDE_DIR-NOTFOUND)
endif()

if(SPNG_INCLUDE_DIR)
  file(STRINGS "${SPNG_INCLUDE_DIR}/spng.h" spng_version_lines
    REGEX "^#define SPNG_VERSION_(MAJOR|MINOR|PATCH) +[0-9]+")
  set(SPNG_VERSION "")
  foreach(part IN ITEMS MAJOR MINOR PATCH)
    string(REGEX REPLACE ".*#define SPNG_VERSION_${part} +([0-9]+).*" "\\1" number "${spng_version_lines}")
    if(NOT number MATCHES "^[0-9]+$")
      set(SPNG_VERSION "")
      break()
    endif()
    string(APPEND SPNG_VERSION ".${number}")
  endforeach()
  string(REGEX REPLACE "^\\." "" SPNG_VERSION "${SPNG_VERSION}")
  unset(spng_version_lines)
  unset(number)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(SPNG
  REQUIRED_VARS SPNG_LIBRARY SPNG_INCLUDE_DIR
  VERSION_VAR SPNG_VERSION)

if(SPNG_FOUND)
  set(SPNG_INCLUDE_DIRS ${SPNG_INCLUDE_DIR})
  set(SPNG_LIBRARIES ${SPNG_LIBRARY})
  # A project that already made the target (its own find module, or this one
  # run twice) keeps it.
  if(NOT TARGET SPNG::SPNG)
    add_library(SPNG::SPNG UNKNOWN IMPORTED)
    set_target_properties(SPNG::SPNG PROPERTIES
      IMPORTED_LOCATION "${SPNG_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${SPNG_INCLUDE_DIR}")
  endif()
endif()
