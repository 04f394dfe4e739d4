# Shared build settings and the helpers every folder uses.

set(QL_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
# Asio takes a coroutine frame from its recycling allocator (plain ::operator new underneath) and
# gives it back through the frame's own operator delete, which keeps it for reuse or hands it to
# ::operator delete. GCC 12 inlines both ends into coroutines and reports the pair as mismatched:
# a false report that any file with coroutines may draw, so it is silenced for all of them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QL_WARNINGS -Wno-mismatched-new-delete)
endif()

if(QL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # The sanitizers' instrumentation hides from GCC 12 that moved-from variants and optionals
  # (the assembler's outcomes, channel receives) were initialised: false -Wmaybe-uninitialized
  # reports that the plain builds do not give.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND QL_WARNINGS -Wno-maybe-uninitialized)
  endif()
  add_link_options(-fsanitize=address,undefined)
endif()

if(QL_FUZZ)
  # libstdc++ 12 only exposes std::expected to compilers that announce C++20 concepts in full;
  # clang 16 implements what <expected> needs but still reports the older value. The predefined
  # value is removed before ours is set, so nothing is redefined (and nothing needs silencing).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# quenlaris_library(<name> [DEPS ...]): a library target quenlaris_<name> from the .cpp files of
# the current folder; headers are included as "<folder>/<module>.h" from the repository root.
function(quenlaris_library name)
  cmake_parse_arguments(QL "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT sources)
    # A folder whose modules are still to come: dependents link against nothing yet.
    add_library(quenlaris_${name} INTERFACE)
    target_include_directories(quenlaris_${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(quenlaris_${name} INTERFACE ${QL_DEPS})
    return()
  endif()
  add_library(quenlaris_${name} STATIC ${sources})
  target_include_directories(quenlaris_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(quenlaris_${name} PRIVATE ${QL_WARNINGS})
  target_link_libraries(quenlaris_${name} PUBLIC ${QL_DEPS} PRIVATE ${QL_PRIVATE_DEPS})
endfunction()

# quenlaris_test(<name> LABEL <label> SOURCES ... LIBS ... [TIMEOUT s] [ENV ...]):
# one GoogleTest executable registered as one CTest test carrying the label.
function(quenlaris_test name)
  cmake_parse_arguments(QL "" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${QL_SOURCES})
  target_compile_options(${name} PRIVATE ${QL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${QL_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT QL_TIMEOUT)
    set(QL_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${QL_LABEL}" TIMEOUT ${QL_TIMEOUT})
  if(QL_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${QL_ENV}")
  endif()
endfunction()

# quenlaris_bench(<name> SOURCES ... LIBS ...): a benchmark program; scripts/bench runs every one.
function(quenlaris_bench name)
  cmake_parse_arguments(QL "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(bench_${name} ${QL_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${QL_LIBS})
  set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/benchmarks)
endfunction()
