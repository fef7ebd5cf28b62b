# VELTO_SANITIZE: a build of the libraries, their unit tests and the fuzz targets under
# AddressSanitizer and UndefinedBehaviorSanitizer (scripts/test makes one in build-san). Any
# finding fails the test that caused it. With clang the code is also instrumented for coverage
# and the fuzz targets become libFuzzer programs (VELTO_LIBFUZZER).
option(VELTO_SANITIZE "Build under AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
set(VELTO_LIBFUZZER OFF)
if(VELTO_SANITIZE)
  # -O1 keeps the instrumented tests quick while compiling much faster than -O2; line tables are
  # all the reports need.
  add_compile_options(-O1 -gline-tables-only -fno-omit-frame-pointer
                      -fsanitize=address,undefined -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
  # Asserts stay on here (ours and those of Asio, Beast, nlohmann::json and fmt): the release
  # configurations' -DNDEBUG is taken out, whatever build type the folder was configured with.
  foreach(lang C CXX)
    foreach(config RELEASE RELWITHDEBINFO MINSIZEREL)
      string(REGEX REPLACE "(^| )-DNDEBUG($| )" " " CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14 cannot emit the indirect-call type check (-fsanitize=function) in a coroutine
    # that also carries coverage counters ("Cannot represent a difference across sections").
    add_compile_options(-fsanitize=fuzzer-no-link -fno-sanitize=function)
    set(VELTO_LIBFUZZER ON)
  endif()
endif()
