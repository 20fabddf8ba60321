// What the fuzzers that make their own seeds share: writing a seed file, and the
// "--make-seeds FOLDER" option their build runs once (see CMakeLists.txt).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Writes `size` bytes as the seed FOLDER/NAME; false when it cannot.
inline bool writeSeed(const char* folder, const char* name, const void* bytes, size_t size) {
    const std::string path = std::string(folder) + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(bytes, 1, size, f) == size;
    return std::fclose(f) == 0 && written;
}

// With "--make-seeds FOLDER" among the arguments, runs makeSeeds(FOLDER) and exits with its
// result instead of fuzzing.
inline void makeSeedsWhenAsked(int argc, char** argv, int (*makeSeeds)(const char* folder)) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--make-seeds") == 0) std::exit(makeSeeds(argv[i + 1]));
    }
}
