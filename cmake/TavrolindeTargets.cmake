# tavrolinde_library(NAME [DEPS ...]): one static library for a source folder, made of
# every .cpp below it. Headers are included as "folder/file.h" from the project root.
function(tavrolinde_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  endif()
endfunction()

# tavrolinde_test(NAME DEPS ...): one GoogleTest executable made of every .cpp in the
# current folder (not below it), registered with CTest test by test.
function(tavrolinde_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    _tavrolinde_test_in(${name} ${CMAKE_CURRENT_SOURCE_DIR} DEPS ${ARG_DEPS})
  endif()
endfunction()

# tavrolinde_test_tree(PREFIX DEPS ... [CHILD_DEPS ...]): a test executable for the current
# folder and for every folder below it that holds .cpp files, named PREFIX_sub_folder. The
# folders below link CHILD_DEPS when given, else DEPS.
function(tavrolinde_test_tree prefix)
  cmake_parse_arguments(ARG "" "" "DEPS;CHILD_DEPS" ${ARGN})
  if(NOT ARG_CHILD_DEPS)
    set(ARG_CHILD_DEPS ${ARG_DEPS})
  endif()
  tavrolinde_test(${prefix} DEPS ${ARG_DEPS})
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child})
      get_filename_component(leaf ${child} NAME)
      file(GLOB child_sources ${child}/*.cpp)
      if(child_sources OR EXISTS ${child}/CMakeLists.txt)
        if(EXISTS ${child}/CMakeLists.txt)
          add_subdirectory(${child})
        else()
          set(sub_binary ${CMAKE_CURRENT_BINARY_DIR}/${leaf})
          file(MAKE_DIRECTORY ${sub_binary})
          _tavrolinde_test_in(${prefix}_${leaf} ${child} DEPS ${ARG_CHILD_DEPS})
        endif()
      endif()
    endif()
  endforeach()
endfunction()

# tavrolinde_tests_apart(PROGRAM FILTER): the tests of the test program PROGRAM that the gtest
# filter FILTER names ("Suite.*:Other.Test") never run beside each other, in any program: the
# tests that judge the sound by ear or by time, and the tests that load the machine on purpose
# (or whose bounds a machine loaded on purpose may outlast). CTest runs each of them alone: no
# other test takes the turns of a test that judges the sound, which its sound server and player
# need on time, and no test beside one that loads the machine on purpose meets that load. Called
# before the program is made.
function(tavrolinde_tests_apart program filter)
  set_property(GLOBAL PROPERTY TAVROLINDE_TESTS_APART_${program} "${filter}")
endfunction()

function(_tavrolinde_test_in name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    TAVROLINDE_BINARY_DIR="${PROJECT_BINARY_DIR}"
    TAVROLINDE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set(properties TIMEOUT 900 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  get_property(apart GLOBAL PROPERTY TAVROLINDE_TESTS_APART_${name})
  if(apart)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "-${apart}"
      PROPERTIES ${properties})
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${apart}"
      PROPERTIES ${properties} RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  endif()
endfunction()
