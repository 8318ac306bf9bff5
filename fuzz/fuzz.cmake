# Two libFuzzer targets, built with clang (the tree's compiler is g++): the
# header and decoding steps, and the simulator's loading of a boot image and
# its link map.  Each has seeds, a runner script that holds its options and a
# bounded CTest run.
#   build/<tree>/tests/lzma/fuzz/run-header_decode_fuzzer -max_total_time=SECONDS [-fork=N]
#   build/<tree>/tests/lzma/fuzz/run-image_load_fuzzer -max_total_time=SECONDS [-fork=N]

find_program(QUARNEL_CLANG NAMES clang clang-14)
find_program(QUARNEL_CLANGXX NAMES clang++ clang++-14)

if(NOT QUARNEL_CLANG OR NOT QUARNEL_CLANGXX)
  message(STATUS "clang not found: no fuzz target")
else()
  set(FUZZ_DIR ${CMAKE_CURRENT_BINARY_DIR}/fuzz)
  set(FUZZ_CORPUS ${FUZZ_DIR}/corpus)
  set(FUZZ_SEEDS ${FUZZ_DIR}/seeds)
  file(MAKE_DIRECTORY ${FUZZ_CORPUS} ${FUZZ_SEEDS})

  set(FUZZ_FLAGS -O2 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer -D_LZMA_PROB32)
  set(FUZZ_CXX_SOURCES
    ${PROJECT_SOURCE_DIR}/fuzz/header_decode_fuzzer.cpp
    ${PROJECT_SOURCE_DIR}/tests/lzma/loader_harness.cpp
    ${PROJECT_SOURCE_DIR}/loader/header.cpp
    ${PROJECT_SOURCE_DIR}/loader/decode.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/fake_platform.cpp)
  file(GLOB FUZZ_CONSOLE_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/console/*.cpp)
  set(FUZZ_INCLUDE_DIRS loader boot platform console tests/lzma tests/support)
  list(TRANSFORM FUZZ_INCLUDE_DIRS PREPEND "-I${PROJECT_SOURCE_DIR}/")
  file(GLOB FUZZ_HEADERS CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/loader/*.h ${PROJECT_SOURCE_DIR}/boot/*.h ${PROJECT_SOURCE_DIR}/platform/*.h
    ${PROJECT_SOURCE_DIR}/console/*.h ${PROJECT_SOURCE_DIR}/tests/lzma/*.h
    ${PROJECT_SOURCE_DIR}/tests/support/*.h)

  add_custom_command(
    OUTPUT ${FUZZ_DIR}/LzmaDec.o
    COMMAND ${QUARNEL_CLANG} ${FUZZ_FLAGS} -w -c ${LZMA_SDK_DIR}/LzmaDec.c -o ${FUZZ_DIR}/LzmaDec.o
    DEPENDS ${LZMA_SDK_DIR}/LzmaDec.c
    COMMENT "Building the SDK decoder for the fuzzer"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_command(
    OUTPUT ${FUZZ_DIR}/header_decode_fuzzer
    # -Wno-section: console.h declares its messages ahead of their
    # section-placed definitions, which clang warns about; sections do not
    # matter on the host.
    COMMAND ${QUARNEL_CLANGXX} ${FUZZ_FLAGS} -std=c++20 -Wall -Wextra -Werror -Wno-section
            ${FUZZ_INCLUDE_DIRS} -I${LZMA_SDK_DIR}
            ${FUZZ_CXX_SOURCES} ${FUZZ_CONSOLE_SOURCES} ${FUZZ_DIR}/LzmaDec.o
            $<TARGET_LINKER_FILE:GTest::gtest> -pthread -o ${FUZZ_DIR}/header_decode_fuzzer
    DEPENDS ${FUZZ_CXX_SOURCES} ${FUZZ_CONSOLE_SOURCES} ${FUZZ_HEADERS} ${FUZZ_DIR}/LzmaDec.o
    COMMENT "Building the header and decoding fuzzer with clang"
    COMMAND_EXPAND_LISTS VERBATIM)

  add_executable(fuzz_make_seeds ${PROJECT_SOURCE_DIR}/fuzz/make_seeds.cpp)
  target_link_libraries(fuzz_make_seeds PRIVATE lzma_crafter)
  add_custom_command(
    OUTPUT ${FUZZ_SEEDS}/crafted-0
    COMMAND fuzz_make_seeds ${FUZZ_SEEDS}
    DEPENDS fuzz_make_seeds
    COMMENT "Writing the fuzzer's crafted seeds")

  set(FUZZ_SEED_DIRS ${FUZZ_SEEDS} ${XZ_LZMA_DIR})
  list(JOIN FUZZ_SEED_DIRS " " FUZZ_SEED_WORDS)
  # New inputs go to the first directory; the seeds are only read.
  file(GENERATE OUTPUT ${FUZZ_DIR}/run-header_decode_fuzzer
    CONTENT "#!/bin/sh\nexec ${FUZZ_DIR}/header_decode_fuzzer -timeout=10 -max_len=4096 -rss_limit_mb=4096 -print_final_stats=1 \"$@\" ${FUZZ_CORPUS} ${FUZZ_SEED_WORDS}\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

  add_custom_target(header_decode_fuzzer ALL DEPENDS ${FUZZ_DIR}/header_decode_fuzzer ${FUZZ_SEEDS}/crafted-0)

  add_test(NAME lzma_fuzz_bounded COMMAND ${FUZZ_DIR}/run-header_decode_fuzzer -max_total_time=60)
  set_tests_properties(lzma_fuzz_bounded PROPERTIES TIMEOUT 180 LABELS fuzz)

  # The simulator's image and link-map loading, on a board with little RAM.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(FUZZ_UNICORN REQUIRED unicorn)
  pkg_check_modules(FUZZ_LIBELF REQUIRED libelf)
  set(FUZZ_IMAGE_SOURCES ${PROJECT_SOURCE_DIR}/fuzz/image_load_fuzzer.cpp
    ${PROJECT_SOURCE_DIR}/sim/board.cpp ${PROJECT_SOURCE_DIR}/sim/image.cpp)
  file(GLOB FUZZ_SIM_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/sim/*.h)
  add_custom_command(
    OUTPUT ${FUZZ_DIR}/image_load_fuzzer
    COMMAND ${QUARNEL_CLANGXX} ${FUZZ_FLAGS} -std=c++20 -Wall -Wextra -Werror -I${PROJECT_SOURCE_DIR}/sim
            ${FUZZ_UNICORN_CFLAGS} ${FUZZ_LIBELF_CFLAGS} ${FUZZ_IMAGE_SOURCES}
            ${FUZZ_UNICORN_LDFLAGS} ${FUZZ_LIBELF_LDFLAGS} -o ${FUZZ_DIR}/image_load_fuzzer
    DEPENDS ${FUZZ_IMAGE_SOURCES} ${FUZZ_SIM_HEADERS}
    COMMENT "Building the image loading fuzzer with clang"
    COMMAND_EXPAND_LISTS VERBATIM)

  set(FUZZ_IMAGE_CORPUS ${FUZZ_DIR}/image_corpus)
  set(FUZZ_IMAGE_SEEDS ${FUZZ_DIR}/image_seeds)
  file(MAKE_DIRECTORY ${FUZZ_IMAGE_CORPUS})
  add_custom_command(
    OUTPUT ${FUZZ_IMAGE_SEEDS}/boot_ok
    COMMAND ${PROJECT_SOURCE_DIR}/fuzz/make_image_seeds.sh ${PROJECT_BINARY_DIR}/tests/sim/fixtures
            ${QUARNEL_BUILD_DIR}/loader.map ${FUZZ_IMAGE_SEEDS}
    DEPENDS sim_fixtures ${PROJECT_SOURCE_DIR}/fuzz/make_image_seeds.sh ${QUARNEL_BUILD_DIR}/loader.map
    COMMENT "Writing the image loading fuzzer's seeds")
  file(GENERATE OUTPUT ${FUZZ_DIR}/run-image_load_fuzzer
    CONTENT "#!/bin/sh\nexport LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/fuzz/unicorn.supp\nexec ${FUZZ_DIR}/image_load_fuzzer -timeout=10 -max_len=8192 -rss_limit_mb=4096 -print_final_stats=1 \"$@\" ${FUZZ_IMAGE_CORPUS} ${FUZZ_IMAGE_SEEDS}\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  add_custom_target(image_load_fuzzer ALL DEPENDS ${FUZZ_DIR}/image_load_fuzzer ${FUZZ_IMAGE_SEEDS}/boot_ok)

  add_test(NAME image_load_fuzz_bounded COMMAND ${FUZZ_DIR}/run-image_load_fuzzer -max_total_time=30)
  set_tests_properties(image_load_fuzz_bounded PROPERTIES TIMEOUT 120 LABELS fuzz)
endif()
