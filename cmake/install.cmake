# Installation and the Debian packages: the program with its man page
# (component "program", package veldr), the library with its public header,
# CMake package and pkg-config file (component "dev", package libveldr-dev),
# and, where it is built, the Python module (component "python", package
# python3-veldr; installed by python/CMakeLists.txt).
include(CMakePackageConfigHelpers)

install(TARGETS veldr RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(TARGETS veldr_lib EXPORT veldrTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES include/veldr/veldr.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/veldr COMPONENT dev)

set(VELDR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/veldr)
install(EXPORT veldrTargets NAMESPACE veldr:: DESTINATION ${VELDR_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/veldrConfig.cmake.in ${PROJECT_BINARY_DIR}/veldrConfig.cmake
  INSTALL_DESTINATION ${VELDR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/veldrConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/veldrConfig.cmake ${PROJECT_BINARY_DIR}/veldrConfigVersion.cmake
  DESTINATION ${VELDR_CMAKE_DIR} COMPONENT dev)
# The exported targets name the format libraries by target alone; the config
# finds them again on the consumer's system, libspng and libdeflate with this
# tree's own find modules, installed beside it, as neither ships a CMake package.
if(VELDR_WITH_PNG)
  install(FILES cmake/FindSPNG.cmake DESTINATION ${VELDR_CMAKE_DIR} COMPONENT dev)
endif()
if(VELDR_WITH_NIFTI)
  install(FILES cmake/FindNifti2.cmake DESTINATION ${VELDR_CMAKE_DIR} COMPONENT dev)
endif()
if(VELDR_LIBDEFLATE)
  install(FILES cmake/FindLibdeflate.cmake DESTINATION ${VELDR_CMAKE_DIR} COMPONENT dev)
endif()

# The pkg-config file finds its prefix from where it lies, so an unpacked or
# relocated install works as well as the installed one. The libraries the
# static library needs come in by their own pkg-config modules in Requires
# (not Requires.private: a plain --libs must link a static library).
file(RELATIVE_PATH VELDR_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
list(JOIN VELDR_PC_REQUIRES " " VELDR_PC_REQUIRES)
# Where threads need a flag of their own (glibc before 2.34 does), it comes too.
set(VELDR_PC_LIBS -lveldr)
if(VELDR_WITH_GEOTIFF AND CMAKE_DL_LIBS)
  string(APPEND VELDR_PC_LIBS " -l${CMAKE_DL_LIBS}")  # libgeotiff is loaded, not linked
endif()
# The NIfTI library ships no pkg-config module: it comes by name, with znz beneath it.
if(VELDR_WITH_NIFTI)
  string(APPEND VELDR_PC_LIBS " -lnifti2 -lznz -lm")
endif()
if(VELDR_ZLIB AND CMAKE_THREAD_LIBS_INIT)
  string(APPEND VELDR_PC_LIBS " ${CMAKE_THREAD_LIBS_INIT}")
endif()
configure_file(cmake/veldr.pc.in ${PROJECT_BINARY_DIR}/veldr.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/veldr.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The man page and Debian's documentation files, compressed as Debian wants
# them: gzip -9, without a name or time stamp, so the packages are reproducible.
find_program(GZIP_PROGRAM gzip)
set(VELDR_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc)
if(GZIP_PROGRAM)
  set(gzipped ${PROJECT_BINARY_DIR}/gz)
  add_custom_command(OUTPUT ${gzipped}/veldr.1.gz ${gzipped}/changelog.Debian.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gzipped}
    COMMAND ${GZIP_PROGRAM} -9n -c ${PROJECT_SOURCE_DIR}/docs/veldr.1 > ${gzipped}/veldr.1.gz
    COMMAND ${GZIP_PROGRAM} -9n -c ${PROJECT_SOURCE_DIR}/cmake/deb/changelog > ${gzipped}/changelog.Debian.gz
    DEPENDS docs/veldr.1 cmake/deb/changelog VERBATIM)
  add_custom_target(veldr_docs ALL DEPENDS ${gzipped}/veldr.1.gz ${gzipped}/changelog.Debian.gz)
  install(FILES ${gzipped}/veldr.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
  set(packages veldr:program libveldr-dev:dev)
  if(TARGET veldr_python)
    list(APPEND packages python3-veldr:python)
  endif()
  # Debian's own files go into the packages only: cpack sets VELDR_DEBIAN_PACKAGE
  # for its installation (CPACK_CUSTOM_INSTALL_VARIABLES), a plain install does not.
  foreach(entry IN LISTS packages)
    string(REPLACE ":" ";" entry ${entry})
    list(GET entry 0 pkg)
    list(GET entry 1 component)
    install(CODE "
      if(VELDR_DEBIAN_PACKAGE)
        file(INSTALL \"${gzipped}/changelog.Debian.gz\" \"${PROJECT_SOURCE_DIR}/cmake/deb/copyright\"
          DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${VELDR_DOC_DIR}/${pkg}\")
        file(INSTALL \"${PROJECT_SOURCE_DIR}/cmake/deb/lintian-overrides\"
          DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides\" RENAME ${pkg})
      endif()" COMPONENT ${component})
  endforeach()
else()
  install(FILES docs/veldr.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
endif()

# Bash completion for the options and for image file names.
install(FILES docs/veldr.bash-completion DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
  RENAME veldr COMPONENT program)

set(CPACK_GENERATOR DEB)
set(CPACK_CUSTOM_INSTALL_VARIABLES VELDR_DEBIAN_PACKAGE=ON)
set(CPACK_PACKAGE_NAME veldr)
set(CPACK_PACKAGE_VENDOR "The VELDR authors")
set(CPACK_PACKAGE_CONTACT "The VELDR authors <maintainers@users.noreply.c-seed-cccdd46f.example>")
# CPack puts the package summary in front of each component's description
# unless it is its own default; each description below begins with its own
# synopsis line instead.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program dev)
if(TARGET veldr_python)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE veldr)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME veldr)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SHLIBDEPS ON)
# libgeotiff is loaded at run time, so no link names it to dpkg-shlibdeps.
if(VELDR_DEB_RUNTIME_DEPENDS)
  set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS "${VELDR_DEB_RUNTIME_DEPENDS}")
  list(APPEND VELDR_DEB_DEPENDS ${VELDR_DEB_RUNTIME_DEPENDS})
endif()
# What every package says first of what veldr does.
set(veldr_deb_about "veldr turns a label image (a BMP, PNG, TIFF or PGM with one label a pixel:
a segmentation mask, a class raster, a palette image) into a black-and-white
map of the borders between its regions: one output pixel for every 2 x 2
block of input pixels, white where all four carry the same label, black
where they do not.")
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION "draw the borders between the regions of a label image
${veldr_deb_about}
.
It streams, holding a few rows whatever the image's height, checks the
whole input before it touches the output, and writes the output whole or
not at all.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libveldr-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The static library needs the libraries it was built with to link, and
# their development packages for the CMake package and pkg-config to find them.
list(JOIN VELDR_DEB_DEPENDS ", " CPACK_DEBIAN_DEV_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_DEV_DESCRIPTION "border maps of label images - development files
${veldr_deb_about}
.
This package holds the static library, its public header veldr/veldr.hpp,
a CMake package (find_package(veldr)) and a pkg-config file (veldr): convert
a file by name or bytes in memory, or compute the border map of an image
already in memory.")
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-veldr)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "python3 (>= ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}), python3 (<< ${Python_VERSION_MAJOR}.${py_next_minor}), python3-numpy")
if(VELDR_DEB_RUNTIME_DEPENDS)
  string(APPEND CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS ", ${VELDR_DEB_RUNTIME_DEPENDS}")
endif()
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "border maps of label images - Python 3 module
${veldr_deb_about}
.
This package holds the Python 3 module veldr: border_map() computes the
border map of a numpy array of labels without the GIL (of a dask array
lazily, chunk by chunk, and of an xarray DataArray with its coordinates),
ome_zarr_border_labels() writes an OME-Zarr label image's map beside it, and
convert() converts an image file as the veldr program does.")
# What the package's dask, xarray and OME-Zarr calls take, where they are used.
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-dask, python3-distributed, python3-xarray, python3-rioxarray, python3-zarr")
include(CPack)
