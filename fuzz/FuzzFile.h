#pragma once

// Shared by the fuzz targets: our readers take file names, so each input is written to a file
// in a private, otherwise empty directory under /dev/shm, and the process works from there.
// Names that a fuzzed scene gives to meshes and textures then resolve inside that directory
// and find only the small fixtures the target puts there.

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fuzzfile {

inline std::string& workDir()
{
    static std::string dir;
    return dir;
}

inline int removeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return ::remove(path);
}

inline void removeWorkDir()
{
    if (!workDir().empty()) ::nftw(workDir().c_str(), removeEntry, 8, FTW_DEPTH | FTW_PHYS);
}

// libFuzzer reads its flags after LLVMFuzzerInitialize returns, and it writes new corpus
// entries and crash files relative to the working directory. Before leaving that directory,
// every relative path on the command line (corpus directories, files to run, and the values
// of the path flags) is made absolute, so they still mean what the caller meant.
inline void absolutePaths(int* argc, char*** argv)
{
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) std::abort();
    static std::vector<std::string> storage;
    static std::vector<char*> args;
    storage.assign(*argv, *argv + *argc);
    const char* const pathFlags[] = {"-artifact_prefix=", "-exact_artifact_path=", "-dict=",
                                     "-features_dir=", "-merge_control_file="};
    bool hasArtifactPrefix = false;
    for (int k = 1; k < *argc; ++k) {
        std::string& a = storage[k];
        std::size_t valueAt = 0;
        if (a[0] == '-') {
            for (const char* flag : pathFlags) {
                if (a.compare(0, std::strlen(flag), flag) == 0) valueAt = std::strlen(flag);
            }
            if (a.compare(0, 17, "-artifact_prefix=") == 0) hasArtifactPrefix = true;
            if (valueAt == 0) continue;
        }
        if (valueAt < a.size() && a[valueAt] != '/') a.insert(valueAt, std::string(cwd) + "/");
    }
    // Crash files land where the fuzzer was started, as they would without the change.
    if (!hasArtifactPrefix) storage.push_back(std::string("-artifact_prefix=") + cwd + "/");
    args.clear();
    for (std::string& s : storage)
        args.push_back(&s[0]);
    args.push_back(nullptr);
    *argc = static_cast<int>(storage.size());
    *argv = args.data();
}

// Makes the private directory and moves into it. Call once, from LLVMFuzzerInitialize.
// It goes under $FUZZ_TMPDIR when set, else /dev/shm; it is removed at a normal exit, and
// scripts/fuzz.sh removes its FUZZ_TMPDIR after a crash ends a target.
inline void enterWorkDir(int* argc, char*** argv)
{
    absolutePaths(argc, argv);
    const char* parent = std::getenv("FUZZ_TMPDIR");
    std::string pattern =
        std::string(parent && *parent ? parent : "/dev/shm") + "/toolkit-fuzz-XXXXXX";
    if (!::mkdtemp(&pattern[0]) || ::chdir(pattern.c_str()) != 0) {
        std::perror(("fuzz: cannot make a private directory " + pattern).c_str());
        std::abort();
    }
    workDir() = pattern;
    std::atexit(removeWorkDir);
}

// Writes bytes to name (in the private directory) and returns the name.
inline const char* writeFile(const char* name, const void* data, std::size_t size)
{
    std::FILE* f = std::fopen(name, "wb");
    if (!f) std::abort();
    if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    if (std::fclose(f) != 0) std::abort();
    return name;
}

inline const char* writeFile(const char* name, const std::string& text)
{
    return writeFile(name, text.data(), text.size());
}

} // namespace fuzzfile
