# GoogleTest programs, one per library and label set (cmake/QvTestGroups.cmake).
# Labels come from a marker line in the source:
#   // labels: net threaded slow
# Without a marker a test is "unit" (no network at all, safe outside a namespace).
#   unit      no sockets beyond none at all; runs anywhere, also under qemu for the 32-bit build
#   net       opens sockets (loopback or namespaces); runs only inside the private namespace
#   threaded  also runs in the TSan build
#   slow      takes more than a few seconds
#   root      needs root (namespaces, veth pairs, mounts)
#   raw       sends raw Ethernet frames through the packet library
#   windows   tests the Windows backend of the platform layer; only the Windows build has it
include(GoogleTest)
include(${CMAKE_CURRENT_LIST_DIR}/QvTestGroups.cmake)

# PREFIX, when given, goes before every discovered test name (ctest -R picks a
# library's tests by it).
# PCH, when given, is the precompiled header of the tests: the first test
# program that names a header makes it, every later one reuses that one, so
# the header's contents (GoogleTest, the libraries' main headers, for the
# configuration program's tests Qt's widgets) are parsed once per tree rather
# than once per test program, which was about half of a test source's compile.
# Which program a file goes into is cmake/QvTestGroups.cmake's rule;
# qv_test_target() names the program that a file went into.
function(qv_add_tests dir)
  cmake_parse_arguments(ARG "" "PREFIX;PCH" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  list(SORT sources)
  get_filename_component(lib ${dir} NAME)
  set(targets)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    qv_test_group(${src} ${lib} target labels)
    # The Windows build runs the network-free tests under Wine (Windows has no
    # network namespaces for the others), less those that test a stand-in of
    # the Linux platform layer or use Linux calls themselves (QV_WINDOWS_SKIP).
    if(WIN32 AND ("net" IN_LIST labels OR "root" IN_LIST labels OR "${lib}_${name}" IN_LIST QV_WINDOWS_SKIP))
      continue()
    endif()
    # "windows": a test of the Windows backend itself, built only there.
    if(NOT WIN32 AND "windows" IN_LIST labels)
      continue()
    endif()
    set_property(GLOBAL PROPERTY QV_TEST_TARGET_${lib}_${name} ${target})
    if(NOT target IN_LIST targets)
      list(APPEND targets ${target})
      set(labels_${target} ${labels})
      set(sources_${target})
    endif()
    list(APPEND sources_${target} ${src})
  endforeach()
  foreach(target ${targets})
    set(labels ${labels_${target}})
    add_executable(${target} ${sources_${target}})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main qv_warnings)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    # A test file's own code (its cases and their checks, mostly GoogleTest's
    # templates) is compiled for debugging, not for speed: at -O2 it took half
    # of a tree's build time, and -O0 a further fifth less than -Og; what a
    # test runs fast (the libraries, the test support's emulated targets and
    # hosts) keeps the tree's optimisation.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O0>)
    endif()
    if(ARG_PCH)
      string(MAKE_C_IDENTIFIER "${ARG_PCH}" pch_key)
      get_property(pch_owner GLOBAL PROPERTY QV_PCH_OWNER_${pch_key})
      if(pch_owner)
        target_precompile_headers(${target} REUSE_FROM ${pch_owner})
      else()
        target_precompile_headers(${target} PRIVATE ${ARG_PCH})
        set_property(GLOBAL PROPERTY QV_PCH_OWNER_${pch_key} ${target})
      endif()
    endif()
    # A test that sends raw frames needs the packet library; where the build
    # names a command of its own for such tests (QV_RAW_TEST_EMULATOR), they
    # run under it.
    set(emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
    if("raw" IN_LIST labels)
      if(QV_RAW_TEST_DEPENDS)
        add_dependencies(${target} ${QV_RAW_TEST_DEPENDS})
      endif()
      if(QV_RAW_TEST_EMULATOR)
        set(emulator ${QV_RAW_TEST_EMULATOR})
      endif()
    endif()
    # A test that opens sockets runs in a network namespace of its own (the
    # 32-bit build's under qemu inside it; the Windows build runs none here).
    if(NOT WIN32 AND ("net" IN_LIST labels OR "root" IN_LIST labels))
      set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR
        "${CMAKE_SOURCE_DIR}/scripts/netns-exec.sh;${emulator}")
    endif()
    # gtest_discover_tests flattens the property list, so several labels travel as
    # one joined label ("net:root:threaded"); ctest -L matches it by regex.
    list(JOIN labels ":" label_list)
    gtest_discover_tests(${target}
      TEST_PREFIX "${ARG_PREFIX}"
      WORKING_DIRECTORY ${QV_BIN_DIR}
      PROPERTIES LABELS "${label_list}" ENVIRONMENT "QV_BIN_DIR=${QV_BIN_DIR}"
        ENVIRONMENT_MODIFICATION "QV_SOURCE_DIR=set:${CMAKE_SOURCE_DIR}"
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()

# qv_test_target(<var> <library>_<Name>_test): the program that test file is in
# (empty when this tree does not build it).
function(qv_test_target out file_key)
  get_property(target GLOBAL PROPERTY QV_TEST_TARGET_${file_key})
  set(${out} ${target} PARENT_SCOPE)
endfunction()
