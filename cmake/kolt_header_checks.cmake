# Every public header is self-contained: a translation unit that includes only
# that header (twice, for its include guard) compiles, and every kolt type the
# header names outside comments is complete there, so that what it declares is
# usable without further includes; the umbrella header kolt.h includes them
# all. Headers whose comment promises valid C99
# are compiled as strict C99 as well. One generated source per header and
# language, built into an object library that nothing links.

file(GLOB kolt_public_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/kolt/*.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kolt_public_headers})

# The class and struct names that the public headers define at namespace scope.
set(kolt_public_types "")
foreach(header ${kolt_public_headers})
  file(STRINGS ${header} definitions REGEX "^(class|struct) (KOLT_EXPORT )?[A-Za-z_]+ .*{")
  foreach(line ${definitions})
    string(REGEX REPLACE "^(class|struct) (KOLT_EXPORT )?([A-Za-z_]+).*" "\\3" type "${line}")
    list(APPEND kolt_public_types ${type})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES kolt_public_types)

set(kolt_header_check_sources "")
set(kolt_c_header_check_sources "")
foreach(header ${kolt_public_headers})
  get_filename_component(name ${header} NAME_WE)
  file(READ ${header} text)
  set(include_line "#include <kolt/${name}.h>\n#include <kolt/${name}.h>\n")
  if(text MATCHES "valid C99")
    set(c_source ${PROJECT_BINARY_DIR}/header_checks/${name}_check.c)
    file(CONFIGURE OUTPUT ${c_source} CONTENT "${include_line}int kolt_${name}_c_check;\n")
    list(APPEND kolt_c_header_check_sources ${c_source})
  endif()
  # Comments and string literals do not make a header use a type.
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" code "${text}")
  string(REGEX REPLACE "//[^\n]*" "" code "${code}")
  string(REGEX REPLACE "\"[^\"\n]*\"" "" code "${code}")
  set(completeness "")
  foreach(type ${kolt_public_types})
    if(code MATCHES "(^|[^A-Za-z0-9_])${type}([^A-Za-z0-9_]|$)")
      string(APPEND completeness "static_assert(sizeof(kolt::${type}) > 0);\n")
    endif()
  endforeach()
  # The umbrella header includes every other one.
  if(name STREQUAL "kolt")
    foreach(other ${kolt_public_headers})
      get_filename_component(other_name ${other} NAME)
      if(NOT other_name STREQUAL "kolt.h" AND NOT text MATCHES "#include \"kolt/${other_name}\"")
        string(APPEND completeness "#error \"kolt/kolt.h does not include kolt/${other_name}\"\n")
      endif()
    endforeach()
  endif()
  set(cxx_source ${PROJECT_BINARY_DIR}/header_checks/${name}_check.cc)
  file(CONFIGURE OUTPUT ${cxx_source} CONTENT "${include_line}${completeness}")
  list(APPEND kolt_header_check_sources ${cxx_source})
endforeach()

add_library(kolt_header_checks OBJECT ${kolt_header_check_sources} ${kolt_c_header_check_sources})
target_include_directories(kolt_header_checks PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_options(kolt_header_checks PRIVATE $<$<COMPILE_LANGUAGE:C>:-std=c99 -pedantic>
                                                  $<$<COMPILE_LANGUAGE:CXX>:-pedantic>)
