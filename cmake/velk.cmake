# Shared build settings and helpers for velk's libraries, tools and tests.

# Where the read-only shared media lives; tests skip what needs it when it is absent.
set(VELK_SHARED_DIR "${CMAKE_SOURCE_DIR}/../shared" CACHE PATH "Shared test media folder (optional)")

if(VELK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(VELK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VELK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELK_FUZZ needs clang (scripts/fuzz.sh configures it)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(Threads REQUIRED)
find_package(fmt CONFIG REQUIRED)
if(VELK_TESTS)
  find_package(GTest CONFIG REQUIRED)
  include(GoogleTest)
endif()
if(VELK_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()

# Warnings for velk's own code; CI (scripts/test.sh) makes them errors, so none comes in unseen.
option(VELK_WERROR "Treat compiler warnings in velk's own code as errors" OFF)
function(velk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  # libstdc++ 12's stable_sort calls its own deprecated get_temporary_buffer, and clang
  # reports that in every caller (libstdc++ 13 silences it); gcc still reports deprecations.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wno-deprecated-declarations)
  endif()
  if(VELK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# velk_glob_sources(<out-var> <dir>): every .cpp below <dir>.
function(velk_glob_sources out dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# Process tests (the real program under Xvfb or offscreen, frame dumps, wave
# captures, second runs) carry the label `process` (the demo's end-to-end run:
# `e2e`) and each counts as this many of ctest's parallel jobs, so that only a
# few Xvfb servers and software-GL programs run at once (four on 8 cores).
set(VELK_PROCESS_TEST_PROCESSORS 2)

# velk_test_dirs(<prefix> <tests-dir> LIBS <libs...>)
# Each sub-folder of <tests-dir> (and the loose .cpp files of <tests-dir> itself)
# becomes one GoogleTest executable, so areas build and fail apart. In each
# area the process tests (files *_process_test.cpp) build apart, as
# <prefix>_<area>_process_tests; the folder `app` holds process tests only and
# stays one program, <prefix>_app_tests.
function(velk_test_dirs prefix tests_dir)
  if(NOT VELK_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB loose CONFIGURE_DEPENDS ${tests_dir}/*.cpp)
  if(loose)
    velk_add_test_exe(${prefix}_tests "${loose}" "${ARG_LIBS}" ${tests_dir})
  endif()
  file(GLOB children LIST_DIRECTORIES true ${tests_dir}/*)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND NOT child MATCHES "/(fixtures|data)$")
      file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${child}/*.cpp)
      get_filename_component(area ${child} NAME)
      set(process_sources ${sources})
      list(FILTER process_sources INCLUDE REGEX "_process_test\\.cpp$")
      if(area STREQUAL "app")
        set(process_sources)
      else()
        list(FILTER sources EXCLUDE REGEX "_process_test\\.cpp$")
      endif()
      if(sources)
        velk_add_test_exe(${prefix}_${area}_tests "${sources}" "${ARG_LIBS}" ${tests_dir})
      endif()
      if(process_sources)
        velk_add_test_exe(${prefix}_${area}_process_tests "${process_sources}" "${ARG_LIBS}" ${tests_dir})
      endif()
    endif()
  endforeach()
endfunction()

function(velk_add_test_exe name sources libs tests_dir)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${libs} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${tests_dir})
  target_compile_definitions(${name} PRIVATE
    VELK_SHARED_DIR="${VELK_SHARED_DIR}"
    VELK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VELK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  velk_warnings(${name})
  # Folders named *_slow hold heavy reference runs; the sanitizer pass skips them (label slow).
  if(name MATCHES "_slow_tests$")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 900 LABELS slow)
  elseif(name MATCHES "^player_app_tests$" OR name MATCHES "_process_tests$")
    # The real program: it is built first, and the tests run a few at a time.
    # Leak checks are off as for the GL programs below. They start before the
    # others (COST: ctest runs the costliest first, and a fresh build folder has
    # no timings of its own): a few at a time, mostly waiting on frames and
    # sound in real time, they are the run's longest chain, and the unit tests
    # fill the cores they leave. The longest of all cost more (velk_test_costs).
    if(TARGET velk)
      add_dependencies(${name} velk)
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 600 LABELS process
      PROCESSORS ${VELK_PROCESS_TEST_PROCESSORS} COST 10
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
  elseif(name MATCHES "_(overlay|hud|render_gl)_tests$")
    # These open GL contexts. Mesa's driver keeps allocations for the life of
    # the process and is unloaded at exit, so LeakSanitizer sees them with no
    # module to attribute or suppress; leak checks are off for these programs
    # (ASan and UBSan still run).
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 600 LABELS gl
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 600)
  endif()
endfunction()

# velk_test_costs(<file>): ctest reads <file> (set_tests_properties lines)
# after the tests of the calling folder, so it can give the tests that
# gtest_discover_tests finds a COST of their own.
function(velk_test_costs file)
  if(VELK_TESTS)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
  endif()
endfunction()

# velk_fuzz_dir(<dir> LIBS <libs...>): each .cpp in <dir> is one fuzz target.
# With VELK_FUZZ (clang, scripts/fuzz.sh) it links libFuzzer; otherwise it is a
# replay program (tests/fuzz/replay_main.cpp) that runs the target once on each
# file of the folders it is given, and velk_fuzz_seed_tests() replays its seeds
# as a test.
function(velk_fuzz_dir dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(src IN LISTS sources)
    get_filename_component(name ${src} NAME_WE)
    if(VELK_FUZZ)
      add_executable(${name} ${src})
      target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    else()
      add_executable(${name} ${src} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
      velk_warnings(${name})
    endif()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    set_property(GLOBAL APPEND PROPERTY VELK_FUZZ_TARGETS ${name})
  endforeach()
endfunction()

# velk_fuzz_seed_tests(): called once every fuzz target, tool and the demo game
# are defined. Each replay program gets its seed corpus written in the build
# (scripts/fuzz_seeds.py: the demo game, the tools' writers, ffmpeg-made
# streams, the seeds kept in the sources, the shared media when present) and a
# test that replays it.
function(velk_fuzz_seed_tests)
  if(VELK_FUZZ OR NOT VELK_TESTS)
    return()
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  get_property(targets GLOBAL PROPERTY VELK_FUZZ_TARGETS)
  set(script ${PROJECT_SOURCE_DIR}/scripts/fuzz_seeds.py)
  file(GLOB_RECURSE kept CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/*/fuzz/seeds/*)
  set(shared_args)
  if(IS_DIRECTORY ${VELK_SHARED_DIR}/media)
    set(shared_args --shared ${VELK_SHARED_DIR})
  endif()
  set(stamps)
  foreach(name IN LISTS targets)
    set(corpus ${CMAKE_BINARY_DIR}/fuzz-seeds/${name})
    add_custom_command(
      OUTPUT ${corpus}.stamp
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${corpus}
      COMMAND ${Python3_EXECUTABLE} ${script} ${name} ${corpus} --build ${CMAKE_BINARY_DIR} ${shared_args}
              --quiet
      COMMAND ${CMAKE_COMMAND} -E touch ${corpus}.stamp
      DEPENDS ${script} ${kept} velk_demo hcbasm packtool hzc1tool anitool wmvdec
      COMMENT "Writing the seeds of ${name}"
      VERBATIM)
    list(APPEND stamps ${corpus}.stamp)
    add_test(NAME ${name}_seeds COMMAND ${name} ${corpus})
    set_tests_properties(${name}_seeds PROPERTIES LABELS fuzz TIMEOUT 600)
  endforeach()
  add_custom_target(fuzz_seeds ALL DEPENDS ${stamps})
endfunction()

# velk_bench_dir(<dir> LIBS <libs...>): each .cpp in <dir> is one Google Benchmark program.
function(velk_bench_dir dir)
  if(NOT VELK_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(src IN LISTS sources)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
    # Helpers every bench may use (decode_race.hpp).
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench)
    target_compile_definitions(${name} PRIVATE
      VELK_SHARED_DIR="${VELK_SHARED_DIR}"
      VELK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      VELK_BINARY_DIR="${CMAKE_BINARY_DIR}")
    velk_warnings(${name})
  endforeach()
endfunction()
