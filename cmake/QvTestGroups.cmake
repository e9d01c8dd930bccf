# Which test program a test source goes into, and its labels: the one rule
# that the build (cmake/QvTest.cmake) and scripts/test-targets.sh share.
#
# The test files of one library that carry the same labels build one program,
# named <library>_<labels>_tests (labels sorted, joined by "_"): a library's
# unit tests are one program, its "net root threaded" tests another. Every test
# still runs in a process of its own (CTest starts the program once per test),
# so a program shares only its link and its one listing of tests, which a tree
# paid once per file before: about a hundred link-and-list steps.
#
# A file that cannot share a process's start with others builds a program of
# its own, named <library>_<Name>_test as before:
#   - one that has its own main() (it sets the application up before any test);
#   - one that says so in a marker line, "// program: own" (it replaces a
#     global such as operator new, or acts at static initialisation).
#
# Labels come from the "// labels:" marker; without one a file is "unit".

# qv_test_group(<source> <library> <target-var> <labels-var>)
function(qv_test_group src lib out_target out_labels)
  get_filename_component(name ${src} NAME_WE)
  file(STRINGS ${src} marker REGEX "^// labels:" LIMIT_COUNT 1)
  set(labels unit)
  if(marker)
    string(REGEX REPLACE "^// labels:[ ]*" "" labels "${marker}")
    string(STRIP "${labels}" labels)
    string(REGEX REPLACE "[ ]+" ";" labels "${labels}")
  endif()
  file(STRINGS ${src} own REGEX "^// program: own" LIMIT_COUNT 1)
  if(NOT own)
    file(STRINGS ${src} own REGEX "^int main\\(" LIMIT_COUNT 1)
  endif()
  if(own)
    set(target ${lib}_${name})
  else()
    set(sorted ${labels})
    list(SORT sorted)
    list(JOIN sorted "_" key)
    set(target ${lib}_${key}_tests)
  endif()
  set(${out_target} ${target} PARENT_SCOPE)
  set(${out_labels} ${labels} PARENT_SCOPE)
endfunction()

# Script mode, for scripts/test-targets.sh:
#   cmake -DQV_LIST_LABEL=<label> [-DQV_LIST_X86=ON] -P cmake/QvTestGroups.cmake
# prints each test program that holds a file with that label, once.
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED QV_LIST_LABEL)
  cmake_minimum_required(VERSION 3.25)
  get_filename_component(root ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
  file(GLOB sources ${root}/tests/*/*_test.cpp)
  list(SORT sources)
  set(found)
  foreach(src ${sources})
    get_filename_component(dir ${src} DIRECTORY)
    get_filename_component(lib ${dir} NAME)
    # The 32-bit tree builds neither the configuration program nor the tools'
    # tests (the demo's and the benchmarks' helpers are 64-bit programs).
    if(QV_LIST_X86 AND (lib STREQUAL "configurator" OR lib STREQUAL "tools"))
      continue()
    endif()
    qv_test_group(${src} ${lib} target labels)
    # "windows" files are built in the Windows trees only.
    if("windows" IN_LIST labels)
      continue()
    endif()
    if(QV_LIST_LABEL IN_LIST labels AND NOT target IN_LIST found)
      list(APPEND found ${target})
    endif()
  endforeach()
  foreach(t ${found})
    message(NOTICE "${t}")
  endforeach()
endif()
