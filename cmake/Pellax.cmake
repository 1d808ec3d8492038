# Every library folder has the same shape: include/<lib>/, src/, tests/. New files are picked up by
# globbing, so adding a source or a test never means editing a CMakeLists.

# pellax_library(name [deps...]): a static library from <folder>/src/*.cpp.
function(pellax_library name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT srcs)  # a library whose sources have not landed yet
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARGN})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# pellax_tests(lib label): one GoogleTest program per tests/*_test.cpp, labelled for `ctest -L label`.
function(pellax_tests lib label)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    set(exe ${lib}_${n})
    add_executable(${exe} ${t})
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${exe} PRIVATE ${lib} pellax_testing GTest::gtest_main GTest::gmock)
    # Tests find their scripts in the source tree; __FILE__ may be relative (compiler caches rewrite it).
    target_compile_definitions(${exe} PRIVATE PELLAX_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    gtest_discover_tests(${exe}
      TEST_PREFIX "${label}."
      PROPERTIES LABELS ${label} ENVIRONMENT "PELLAX_BUILD_DIR=${CMAKE_BINARY_DIR}"
      DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
