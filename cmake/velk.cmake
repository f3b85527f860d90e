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

# Warnings for velk's own code.
function(velk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# velk_glob_sources(<out-var> <dir>): every .cpp below <dir>.
function(velk_glob_sources out dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# velk_test_dirs(<prefix> <tests-dir> LIBS <libs...>)
# Each sub-folder of <tests-dir> (and the loose .cpp files of <tests-dir> itself)
# becomes one GoogleTest executable, so areas build and fail apart.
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
      if(sources)
        get_filename_component(area ${child} NAME)
        velk_add_test_exe(${prefix}_${area}_tests "${sources}" "${ARG_LIBS}" ${tests_dir})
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
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 900 LABELS slow)
  elseif(name MATCHES "_(app|overlay|hud|render_gl)_tests$")
    # These open GL contexts. Mesa's driver keeps allocations for the life of
    # the process and is unloaded at exit, so LeakSanitizer sees them with no
    # module to attribute or suppress; leak checks are off for these programs
    # (ASan and UBSan still run).
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 LABELS gl
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  endif()
endfunction()

# velk_fuzz_dir(<dir> LIBS <libs...>): each .cpp in <dir> is one libFuzzer target.
function(velk_fuzz_dir dir)
  if(NOT VELK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(src IN LISTS sources)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endforeach()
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
    target_compile_definitions(${name} PRIVATE
      VELK_SHARED_DIR="${VELK_SHARED_DIR}"
      VELK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      VELK_BINARY_DIR="${CMAKE_BINARY_DIR}")
    velk_warnings(${name})
  endforeach()
endfunction()
