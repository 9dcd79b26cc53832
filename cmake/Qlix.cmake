# Helpers shared by every folder.

# qlix_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>]
#               [INCLUDES <dirs...>] [DEFINES <definitions...>] [DEPENDS <targets...>])
# A GoogleTest program in build/bin; each test case becomes a ctest test.
# Label "unit" marks tests that also run under ASan+UBSan; "tsan" those that
# also run under ThreadSanitizer (give both: LABELS unit tsan); "timing" those
# that measure wall time (run alone, and not under the sanitizers).
function(qlix_add_test name)
  if(NOT QLIX_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;INCLUDES;DEFINES;DEPENDS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  # Per-label build targets (tests_unit, tests_tsan, ...), so that a sanitizer
  # tree builds only the programs it runs.
  foreach(label IN LISTS T_LABELS)
    set_property(GLOBAL APPEND PROPERTY QLIX_TESTS_${label} ${name})
  endforeach()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE QLIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             QLIX_BINARY_DIR="${PROJECT_BINARY_DIR}"
                                             ${T_DEFINES})
  if(T_INCLUDES)
    target_include_directories(${name} PRIVATE ${T_INCLUDES})
  endif()
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
  # gtest_discover_tests cannot pass a list as one property value, so the labels
  # are set by a script that ctest reads after the discovered tests.
  # Tests labelled timing measure wall time: they run alone, not beside others.
  set(serial "")
  if("timing" IN_LIST T_LABELS)
    set(serial " RUN_SERIAL TRUE")
  endif()
  set(label_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${label_script}"
    "if(DEFINED ${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\"${serial})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_script}")
endfunction()

# qlix_add_bench(<name> SOURCES <files...> LIBS <targets...>)
function(qlix_add_bench name)
  if(NOT QLIX_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# qlix_add_fuzz(<name> SOURCES <files...> LIBS <targets...>)
# A libFuzzer program in build/bin; its seed corpus is fuzz/corpus/<name>.
function(qlix_add_fuzz name)
  if(NOT QLIX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY QLIX_FUZZ_TARGETS ${name})
endfunction()

# qlix_add_label_targets(): one target per test label, building the test
# programs that carry it (call once, after every folder was added).
function(qlix_add_label_targets)
  foreach(label unit tsan integration)
    get_property(programs GLOBAL PROPERTY QLIX_TESTS_${label})
    add_custom_target(tests_${label})
    if(programs)
      add_dependencies(tests_${label} ${programs})
    endif()
  endforeach()
endfunction()
