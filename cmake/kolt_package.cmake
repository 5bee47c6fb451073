# The Debian package: `cpack -G DEB` in a build directory makes one binary
# package with the library, its headers, the CMake and pkg-config files, the
# LDAP schema and the documentation. Its runtime dependencies are those that
# dpkg-shlibdeps finds in libkolt.so.

set(CPACK_PACKAGE_NAME kolt)
set(CPACK_PACKAGE_VENDOR "kolt")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Configuration library of the Vorn SAN cluster file system")
set(CPACK_PACKAGE_DESCRIPTION
    "libkolt.so keeps one machine's view of a Vorn SAN in line with the configuration that the \
metadata controllers publish in an LDAP directory. The package holds the library, its C and C++ \
headers, the CMake and pkg-config files, the LDAP schema and access rules, and the documentation.")
set(KOLT_PACKAGE_MAINTAINER "kolt maintainers <maintainers@kolt.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KOLT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Builds with debug information make a package without it.
set(CPACK_STRIP_FILES ON)
include(CPack)
