# Shared build settings and helpers for every folder of the tree.

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(CORVANE_WERROR)
  add_compile_options(-Werror)
endif()

if(CORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Where the tests find the Python test peers and the stand-in tools.
set(CORVANE_SOURCE_DIR ${CMAKE_SOURCE_DIR})

# corvane_gtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One GoogleTest executable; each test case becomes its own ctest test.
# Label "lib" marks the tests that the sanitizer build runs again.
function(corvane_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    CORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    CORVANE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300
               ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()

if(CORVANE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# corvane_register_library(<target>): fuzz targets and benchmarks link against it.
function(corvane_register_library target)
  set_property(GLOBAL APPEND PROPERTY CORVANE_LIBS ${target})
endfunction()

# corvane_qttest(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One Qt Test program (QTEST_MAIN), run by ctest on the offscreen platform
# with the build tree's screenshot folder in CORVANE_SCREENSHOT_DIR.
function(corvane_qttest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_link_libraries(${name} PRIVATE ${T_LIBS} Qt6::Widgets Qt6::Test)
  target_compile_definitions(${name} PRIVATE
    CORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    CORVANE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;CORVANE_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots")
endfunction()
