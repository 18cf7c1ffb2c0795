# Project-wide compile settings, applied through one interface target so that
# every library, program, test and fuzz target builds the same way.
add_library(qx_options INTERFACE)
target_compile_options(qx_options INTERFACE -Wall -Wextra)
if(QX_WERROR)
  target_compile_options(qx_options INTERFACE -Werror)
endif()
if(QX_SANITIZE)
  target_compile_options(qx_options INTERFACE -fsanitize=${QX_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(qx_options INTERFACE -fsanitize=${QX_SANITIZE})
  # GCC's flow analysis gives false maybe-uninitialized and bounds reports on
  # instrumented code (std::regex, std::function, inlined vector copies); the
  # plain build keeps these warnings.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(qx_options INTERFACE -Wno-maybe-uninitialized -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  endif()
endif()
target_link_libraries(qx_options INTERFACE Threads::Threads)

# Every folder's sources, gathered so that a new file needs no edit here.
function(qx_sources out dir)
  file(GLOB _src CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  set(${out} ${_src} PARENT_SCOPE)
endfunction()

# Coverage instrumentation for the fuzzers reaches into every library they link.
if(QX_FUZZ)
  target_compile_options(qx_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
