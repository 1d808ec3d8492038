# Compiler flags of the whole tree, by compiler: GCC and clang name some warnings differently.
function(pellax_compile_flags)
  set(gnu $<CXX_COMPILER_ID:GNU>)
  set(clang $<CXX_COMPILER_ID:Clang>)
  # clang has no -Wshadow=local; its -Wshadow covers locals and parameters, and namespace variables as well.
  add_compile_options(-Wall -Wextra -Wnon-virtual-dtor $<${gnu}:-Wshadow=local> $<${clang}:-Wshadow>)
  if(PELLAX_WERROR)
    add_compile_options(-Werror)
  endif()
  # clang 14 fails to assemble some of the tree under -fsanitize=function (part of "undefined").
  set(no_function $<${clang}:-fno-sanitize=function>)
  # Sanitizer reports need only functions and line numbers: -g1 (after the build type's -g) compiles the
  # instrumented trees in about two thirds of the time.
  if(PELLAX_SANITIZE OR PELLAX_TSAN OR PELLAX_FUZZ)
    add_compile_options(-g1)
  endif()
  if(PELLAX_SANITIZE)
    # GCC's sanitizer instrumentation makes -Wmaybe-uninitialized fire inside libstdc++ (std::regex, std::function).
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                        ${no_function} $<${gnu}:-Wno-maybe-uninitialized>)
    add_link_options(-fsanitize=address,undefined)
  endif()
  if(PELLAX_TSAN)
    # Asio uses atomic_thread_fence, which g++ warns about under TSan; the fences are benign there.
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer $<${gnu}:-Wno-tsan> $<${gnu}:-Wno-maybe-uninitialized>)
    add_link_options(-fsanitize=thread)
  endif()
  if(PELLAX_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      message(FATAL_ERROR "PELLAX_FUZZ needs clang (CC=clang CXX=clang++)")
    endif()
    # Every library is instrumented for coverage; only the fuzz targets link libFuzzer's main.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer ${no_function})
    add_link_options(-fsanitize=address,undefined)
  endif()
endfunction()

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
    if(PELLAX_FUZZ)  # a fuzz build builds no tests
      set_target_properties(${exe} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${exe} PRIVATE ${lib} pellax_testing GTest::gtest_main GTest::gmock)
    # Tests find their scripts in the source tree; __FILE__ may be relative (compiler caches rewrite it).
    target_compile_definitions(${exe} PRIVATE PELLAX_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    set(properties LABELS ${label} ENVIRONMENT "PELLAX_BUILD_DIR=${CMAKE_BINARY_DIR}")
    # A *hostile* test program loads the machine (floods, hundreds of connections) beside time limits of its own:
    # nothing else runs at the same time.
    if(n MATCHES "hostile")
      list(APPEND properties RUN_SERIAL TRUE)
    endif()
    gtest_discover_tests(${exe}
      TEST_PREFIX "${label}."
      PROPERTIES ${properties}
      DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
