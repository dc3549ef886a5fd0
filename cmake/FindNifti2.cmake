# Finds the NIfTI C library's NIfTI-1 and NIfTI-2 input and output
# (Debian: libnifti2-dev) and makes it the imported target Nifti2::Nifti2,
# with the znz library beneath it. Debian's own CMake package for it names
# its libraries under /usr/lib rather than where they lie, so it is not used.
#
# Sets Nifti2_FOUND, Nifti2_VERSION (from the library's file name),
# Nifti2_INCLUDE_DIRS and Nifti2_LIBRARIES; the cache entries
# Nifti2_INCLUDE_DIR, Nifti2_LIBRARY and Nifti2_ZNZ_LIBRARY may be set to
# point it elsewhere. Installed beside veldr's CMake package too: the static
# libveldr needs the library at the consumer's link.

find_path(Nifti2_INCLUDE_DIR nifti2_io.h PATH_SUFFIXES nifti)
find_library(Nifti2_LIBRARY nifti2)
find_library(Nifti2_ZNZ_LIBRARY znz)
mark_as_advanced(Nifti2_INCLUDE_DIR Nifti2_LIBRARY Nifti2_ZNZ_LIBRARY)

set(Nifti2_VERSION "")
if(Nifti2_LIBRARY)
  get_filename_component(nifti2_real "${Nifti2_LIBRARY}" REALPATH)
  if(nifti2_real MATCHES "\\.so\\.([0-9]+\\.[0-9]+\\.[0-9]+)$")
    set(Nifti2_VERSION "${CMAKE_MATCH_1}")
  endif()
  unset(nifti2_real)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Nifti2
  REQUIRED_VARS Nifti2_LIBRARY Nifti2_ZNZ_LIBRARY Nifti2_INCLUDE_DIR
  VERSION_VAR Nifti2_VERSION)

if(Nifti2_FOUND)
  find_package(ZLIB REQUIRED)
  set(Nifti2_INCLUDE_DIRS ${Nifti2_INCLUDE_DIR})
  set(Nifti2_LIBRARIES ${Nifti2_LIBRARY} ${Nifti2_ZNZ_LIBRARY})
  if(NOT TARGET Nifti2::Nifti2)
    add_library(Nifti2::Nifti2 UNKNOWN IMPORTED)
    set(nifti2_links "${Nifti2_ZNZ_LIBRARY};ZLIB::ZLIB")
    if(UNIX)
      list(APPEND nifti2_links m)
    endif()
    set_target_properties(Nifti2::Nifti2 PROPERTIES
      IMPORTED_LOCATION "${Nifti2_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${Nifti2_INCLUDE_DIR}"
      INTERFACE_LINK_LIBRARIES "${nifti2_links}")
    unset(nifti2_links)
  endif()
endif()
