# make deb: one Debian package with the library, its header, pkg-config and
# CMake files, xml2db and the man pages. Configure with
# -DCMAKE_INSTALL_PREFIX=/usr so the library lands in the multiarch folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ezxml)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The ezxml and xml2db authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "ezxml is a small in-place XML DOM library with a plain C interface; xml2db
converts a data-model XML file into one object-list entry per object.
Licence: MIT.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CONTACT "ezxml maintainers <maintainers@example.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
include(CPack)
