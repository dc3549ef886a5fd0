# Finds libgeotiff (Debian: libgeotiff-dev), which ships neither a CMake
# package nor a pkg-config file there, and makes it the imported target
# GeoTIFF::GeoTIFF.
#
# Sets GeoTIFF_FOUND, GeoTIFF_VERSION, GeoTIFF_INCLUDE_DIRS and
# GeoTIFF_LIBRARIES; the cache entries GeoTIFF_INCLUDE_DIR and
# GeoTIFF_LIBRARY may be set to point it elsewhere.
#
# It is installed beside veldr's CMake package too: the static libveldr needs
# libgeotiff at the consumer's link, found there as it was found here.

find_path(GeoTIFF_INCLUDE_DIR geotiffio.h PATH_SUFFIXES geotiff libgeotiff)
find_library(GeoTIFF_LIBRARY NAMES geotiff geotiff_i)
mark_as_advanced(GeoTIFF_INCLUDE_DIR GeoTIFF_LIBRARY)

# A directory given by hand must hold the headers, or the build would only
# fail later, at the first #include <geotiffio.h>.
if(GeoTIFF_INCLUDE_DIR AND NOT EXISTS "${GeoTIFF_INCLUDE_DIR}/geotiffio.h")
  set(GeoTIFF_INCLUDE_DIR GeoTIFF_INCLUDE_DIR-NOTFOUND)
endif()

# geotiff.h says its version as one number, 1710 for 1.7.1.
if(GeoTIFF_INCLUDE_DIR AND EXISTS "${GeoTIFF_INCLUDE_DIR}/geotiff.h")
  file(STRINGS "${GeoTIFF_INCLUDE_DIR}/geotiff.h" geotiff_version_line REGEX "^#define LIBGEOTIFF_VERSION +[0-9]+")
  string(REGEX REPLACE ".*LIBGEOTIFF_VERSION +([0-9]+).*" "\\1" geotiff_number "${geotiff_version_line}")
  if(geotiff_number MATCHES "^[0-9][0-9][0-9][0-9]$")
    string(SUBSTRING "${geotiff_number}" 0 1 geotiff_major)
    string(SUBSTRING "${geotiff_number}" 1 1 geotiff_minor)
    string(SUBSTRING "${geotiff_number}" 2 1 geotiff_patch)
    set(GeoTIFF_VERSION "${geotiff_major}.${geotiff_minor}.${geotiff_patch}")
  endif()
  unset(geotiff_version_line)
  unset(geotiff_number)
  unset(geotiff_major)
  unset(geotiff_minor)
  unset(geotiff_patch)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(GeoTIFF
  REQUIRED_VARS GeoTIFF_LIBRARY GeoTIFF_INCLUDE_DIR
  VERSION_VAR GeoTIFF_VERSION)

if(GeoTIFF_FOUND)
  set(GeoTIFF_INCLUDE_DIRS ${GeoTIFF_INCLUDE_DIR})
  set(GeoTIFF_LIBRARIES ${GeoTIFF_LIBRARY})
  # A project that already made the target (its own find module, or this one
  # run twice) keeps it.
  if(NOT TARGET GeoTIFF::GeoTIFF)
    add_library(GeoTIFF::GeoTIFF UNKNOWN IMPORTED)
    set_target_properties(GeoTIFF::GeoTIFF PROPERTIES
      IMPORTED_LOCATION "${GeoTIFF_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${GeoTIFF_INCLUDE_DIR}")
  endif()
endif()
