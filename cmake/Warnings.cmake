# Project-wide warning set; QV_WERROR turns them into errors (the default preset does).
add_library(qv_warnings INTERFACE)
target_compile_options(qv_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wno-missing-field-initializers
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
  $<$<BOOL:${QV_WERROR}>:-Werror>)

# A static library from the sources of one folder; an interface library while the
# folder is still empty, so the tree configures at every step of its growth.
function(qv_library name glob)
  cmake_parse_arguments(ARG "" "" "INCLUDE;DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${glob})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${ARG_INCLUDE})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE qv_warnings)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${ARG_INCLUDE})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

