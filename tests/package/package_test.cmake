# Builds the Debian package from BUILD_DIR, checks its dependencies and
# contents, unpacks it, and builds and runs two programs against the unpacked
# tree: a C++ one through find_package and a C one through pkg-config.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DCXX_COMPILER=... -DC_COMPILER=... -P package_test.cmake
# Everything happens in a directory of its own below BUILD_DIR, removed when
# the test passes and kept for inspection when it fails.

string(RANDOM LENGTH 8 suffix)
set(work "${BUILD_DIR}/package-test-${suffix}")
file(MAKE_DIRECTORY "${work}")

function(fail message)
  message(FATAL_ERROR "${message}\n(work directory kept: ${work})")
endfunction()

# Runs a command; fails with its output unless it exits 0. Its standard
# output lands in `output_var`.
function(run output_var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    fail("${command} failed (${rc}):\n${out}${err}")
  endif()
  set(${output_var} "${out}" PARENT_SCOPE)
endfunction()

run(ignored ${CMAKE_CPACK_COMMAND} --config "${BUILD_DIR}/CPackConfig.cmake" -G DEB -B "${work}/deb")
file(GLOB debs "${work}/deb/*.deb")
list(LENGTH debs count)
if(NOT count EQUAL 1)
  fail("expected one .deb, found: ${debs}")
endif()

run(depends dpkg-deb --field "${debs}" Depends)
foreach(library libc6 libstdc\\+\\+6 libexpat1 libldap-2 libssl3 libuuid1)
  if(NOT depends MATCHES "(^|, )${library}")
    fail("the package does not depend on ${library}: ${depends}")
  endif()
endforeach()

set(root "${work}/root")
run(ignored dpkg-deb -x "${debs}" "${root}")
foreach(expected include/kolt/kolt.h share/kolt/schema/vorn.schema share/doc/kolt/README.md
                 share/doc/kolt/directory.md)
  if(NOT EXISTS "${root}/usr/${expected}")
    fail("the package lacks /usr/${expected}")
  endif()
endforeach()
file(GLOB_RECURSE pc_files "${root}/usr/kolt.pc")
file(GLOB_RECURSE library_files "${root}/usr/libkolt.so")
if(NOT pc_files OR NOT library_files)
  fail("the package lacks kolt.pc or libkolt.so")
endif()
get_filename_component(pc_dir "${pc_files}" DIRECTORY)
get_filename_component(library_dir "${library_files}" DIRECTORY)

run(ignored ${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/package" -B "${work}/cxx"
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${root}/usr
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
run(ignored ${CMAKE_COMMAND} --build "${work}/cxx")
run(cxx_output "${work}/cxx/consumer")
if(NOT cxx_output STREQUAL "Post Production|22|config\n")
  fail("the C++ consumer printed: ${cxx_output}")
endif()

set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
set(ENV{PKG_CONFIG_LIBDIR} "${pc_dir}")
run(flags pkg-config --cflags --libs kolt)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(ignored ${C_COMPILER} -std=c99 -pedantic -Wall -Wextra -Werror "${SOURCE_DIR}/tests/package/consumer.c"
    -o "${work}/c_consumer" ${flags})
set(ENV{LD_LIBRARY_PATH} "${library_dir}")
run(c_output "${work}/c_consumer")
if(NOT c_output STREQUAL "com.orvat.vorn.ErrorDomain|13 vornd: [7] ERROR: from C|1\n")
  fail("the C consumer printed: ${c_output}")
endif()

file(REMOVE_RECURSE "${work}")
