# Builds opusfile's decoding part (no HTTP, no examples) as a static library, as its own build
# would: scripts/build-deps.sh copies this file into a copy of the source as CMakeLists.txt.
cmake_minimum_required(VERSION 3.16)
project(opusfile C)

# DEPS_PREFIX: where libogg's and libopus's headers were installed.
set(DEPS_PREFIX "" CACHE PATH "the prefix of libogg and libopus")

add_library(opusfile STATIC src/info.c src/internal.c src/opusfile.c src/stream.c)
target_include_directories(opusfile PRIVATE include "${DEPS_PREFIX}/include" "${DEPS_PREFIX}/include/opus")
# lrintf is there on every target we build for; opusfile otherwise rounds with its own code.
target_compile_definitions(opusfile PRIVATE OP_HAVE_LRINTF)

install(TARGETS opusfile ARCHIVE DESTINATION lib)
install(FILES include/opusfile.h DESTINATION include/opus)
