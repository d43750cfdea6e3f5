// Image files are replaced whole or not at all: a write that fails (a file size limit) or is
// interrupted (SIGINT, SIGTERM) leaves the old image as it was and no temporary file behind.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AtomicFile.h"
#include "Image.h"
#include "SceneFixture.h"

namespace fs = std::filesystem;
using scenetest::scratchDir;
using scenetest::writeFile;

namespace {

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The names in a folder, hidden ones included.
std::vector<std::string> listing(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A lit sphere in front of a background: every format's file exceeds a kilobyte at 128 x 128.
std::string sceneFile()
{
    return writeFile("scene.txt",
                     "PerspectiveCamera { center 0 0 10 direction 0 0 -1 up 0 1 0 angle 30 }\n"
                     "Lights { numLights 1 DirectionalLight { direction -1 -1 -1 color 1 1 1 } }\n"
                     "Background { color 0 0 1 }\n"
                     "Materials { numMaterials 1 Material { diffuseColor 1 0 0 } }\n"
                     "Group { numObjects 1 MaterialIndex 0 Sphere { center 0 0 0 radius 1 } }\n");
}

// The program in a child process, standard output discarded, standard error collected.
class Child {
  public:
    Child(const std::vector<std::string>& args, rlim_t file_size_limit = RLIM_INFINITY)
    {
        std::vector<std::string> storage = {RAYTRACER_BIN};
        storage.insert(storage.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& s : storage)
            argv.push_back(s.data());
        argv.push_back(nullptr);

        int err[2];
        if (pipe(err) != 0) ADD_FAILURE() << "no pipe";
        pid = fork();
        if (pid == 0) {
            const rlimit limit{file_size_limit, file_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(err[1], 2);
            close(err[0]);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(err[1]);
        err_fd = err[0];
    }

    // Waits for the end; returns the raw wait status.
    int finish()
    {
        char buffer[4096];
        for (ssize_t n; (n = read(err_fd, buffer, sizeof buffer)) != 0;) {
            if (n > 0) stderr_text.append(buffer, std::size_t(n));
            if (n < 0 && errno != EINTR) break;
        }
        close(err_fd);
        int raw = 0;
        if (pid > 0) waitpid(pid, &raw, 0); // -1: already reaped
        return raw;
    }

    pid_t pid = -1;
    std::string stderr_text;

  private:
    int err_fd = -1;
};

// ---------------------------------------------------------------------------------------
// A file size limit: the write fails with the system's reason, the old image stays.

struct LimitedWrite {
    const char* ending;
};

void PrintTo(const LimitedWrite& c, std::ostream* os)
{
    *os << c.ending;
}

class FileSizeLimit : public ::testing::TestWithParam<LimitedWrite> {};

TEST_P(FileSizeLimit, FailsWithTheReasonAndKeepsTheOldImage)
{
    const std::string dir = scratchDir();
    const std::string scene = sceneFile();
    const std::string name = std::string("image") + GetParam().ending;
    const std::string old_bytes = "the old image, which must survive";
    const std::string target = writeFile(name, old_bytes);

    Child child({"-input", scene, "-size", "128", "128", "-output", target}, 1024);
    const int raw = child.finish();
    ASSERT_TRUE(WIFEXITED(raw)) << "killed by signal " << WTERMSIG(raw);
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    EXPECT_EQ(child.stderr_text, "Expectation failed: success == 1 (write to " + target +
                                     " failed)\n" + "raytracer: writing '" + target +
                                     "' failed: File too large; '" + target +
                                     "' was left as it was\n");
    EXPECT_EQ(readAll(target), old_bytes);
    EXPECT_EQ(listing(dir), (std::vector<std::string>{name, "scene.txt"}));
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, FileSizeLimit,
                         ::testing::Values(LimitedWrite{".bmp"}, LimitedWrite{".tga"},
                                           LimitedWrite{".png"}, LimitedWrite{".ppm"}),
                         [](const ::testing::TestParamInfo<LimitedWrite>& info) {
                             return std::string(info.param.ending + 1);
                         });

// ---------------------------------------------------------------------------------------
// An interrupted write: the program ends by the signal, its temporary file is gone and the
// old image stays.

struct Interruption {
    const char* what;
    int signal;
};

void PrintTo(const Interruption& c, std::ostream* os)
{
    *os << c.what;
}

class InterruptedWrite : public ::testing::TestWithParam<Interruption> {};

TEST_P(InterruptedWrite, RemovesTheTemporaryFileAndKeepsTheOldImage)
{
    // Stop the program while its temporary file exists, send the signal, let it go on. A
    // large PNG takes long enough to write to be caught; a run that finishes first is retried.
    const std::string dir = scratchDir();
    const std::string scene = sceneFile();
    const std::string old_bytes = "the old image, which must survive";
    const std::string target = dir + "/big.png";
    bool caught = false;
    for (int attempt = 0; attempt < 20 && !caught; ++attempt) {
        writeFile("big.png", old_bytes);
        Child child({"-input", scene, "-size", "1500", "1500", "-output", target});
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!caught && std::chrono::steady_clock::now() < give_up) {
            bool temporary = false;
            for (const std::string& name : listing(dir))
                temporary |= name.rfind(".big.png.", 0) == 0;
            if (temporary) {
                kill(child.pid, SIGSTOP);
                caught = false;
                for (const std::string& name : listing(dir))
                    caught |= name.rfind(".big.png.", 0) == 0;
                if (caught) kill(child.pid, GetParam().signal);
                kill(child.pid, SIGCONT);
                if (!caught) break; // renamed meanwhile: the write was done
            }
            int raw = 0;
            if (waitpid(child.pid, &raw, WNOHANG) == child.pid) {
                child.pid = -1;
                break;
            }
        }
        if (child.pid < 0) {
            child.finish(); // the run ended before the write could be caught
            continue;
        }
        const int raw = child.finish();
        if (!caught) continue;
        ASSERT_TRUE(WIFSIGNALED(raw));
        EXPECT_EQ(WTERMSIG(raw), GetParam().signal);
        EXPECT_EQ(readAll(target), old_bytes);
        EXPECT_EQ(listing(dir), (std::vector<std::string>{"big.png", "scene.txt"}));
    }
    EXPECT_TRUE(caught) << "the write was never caught in progress";
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedWrite,
                         ::testing::Values(Interruption{"SIGINT", SIGINT},
                                           Interruption{"SIGTERM", SIGTERM}),
                         [](const ::testing::TestParamInfo<Interruption>& info) {
                             return std::string(info.param.what);
                         });

// ---------------------------------------------------------------------------------------
// The file itself.

TEST(AtomicFile, TheTargetChangesOnlyWhenTheNewFileIsComplete)
{
    const std::string dir = scratchDir();
    const std::string target = writeFile("image.bmp", "old");
    {
        AtomicFile file(target);
        ASSERT_NE(file.get(), nullptr);
        std::fputs("new and longer", file.get());
        std::fflush(file.get());
        EXPECT_EQ(readAll(target), "old");
        EXPECT_EQ(listing(dir).size(), 2u); // the target and a hidden temporary file
        EXPECT_EQ(listing(dir)[0].rfind(".image.bmp.", 0), 0u);
        // Never committed: as if the write had failed.
    }
    EXPECT_EQ(readAll(target), "old");
    EXPECT_EQ(listing(dir), std::vector<std::string>{"image.bmp"});

    AtomicFile file(target);
    std::fputs("new and longer", file.get());
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(readAll(target), "new and longer");
    EXPECT_EQ(listing(dir), std::vector<std::string>{"image.bmp"});
}

TEST(AtomicFile, KeepsTheReplacedFilesPermissionsAndFollowsLinks)
{
    const std::string dir = scratchDir();
    const std::string target = writeFile("real.tga", "old");
    ::chmod(target.c_str(), 0640);
    fs::create_symlink("real.tga", dir + "/link.tga");

    Image image(2, 2);
    image.SaveImage((dir + "/link.tga").c_str());
    EXPECT_TRUE(fs::is_symlink(dir + "/link.tga"));
    EXPECT_EQ(fs::file_size(target), 18u + 12u);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A new file gets what the umask allows, as if created by fopen.
    const mode_t mask = ::umask(022);
    image.SaveImage((dir + "/new.tga").c_str());
    ::umask(mask);
    ASSERT_EQ(::stat((dir + "/new.tga").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(AtomicFile, ARenderThatStopsLeavesEveryImageAsItWas)
{
    // The writers start with the render and wait for its rows; when the render stops, they
    // give up, their temporary files go and the old images stay, in every format.
    const std::string dir = scratchDir();
    const std::string scene =
        writeFile("scene.txt", "Background { color 0 0 1 }\n"
                               "Materials { numMaterials 1 Material { diffuseColor 1 0 0 } }\n"
                               "Group { numObjects 1 MaterialIndex 0 Sphere { center 0 0 0 "
                               "radius 1 } }\n");
    const std::vector<std::string> images = {"c.png", "d.bmp", "n.tga"};
    for (const std::string& name : images)
        writeFile(name, "old " + name);
    Child child({"-input", scene, "-size", "300", "200", "-output", dir + "/c.png", "-depth", "1",
                 "2", dir + "/d.bmp", "-normals", dir + "/n.tga"});
    const int raw = child.finish();
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    EXPECT_NE(child.stderr_text.find("no PerspectiveCamera section"), std::string::npos)
        << child.stderr_text;
    for (const std::string& name : images)
        EXPECT_EQ(readAll(dir + "/" + name), "old " + name);
    EXPECT_EQ(listing(dir), (std::vector<std::string>{"c.png", "d.bmp", "n.tga", "scene.txt"}));
}

TEST(AtomicFile, ASignalDuringTheWriteRemovesTheTemporaryFile)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string dir = scratchDir();
        const std::string target = writeFile("image.ppm", "old");
        const pid_t pid = fork();
        if (pid == 0) {
            AtomicFile file(target);
            std::fputs("half of a new image", file.get());
            std::fflush(file.get());
            raise(sig);
            _exit(0); // not reached
        }
        int raw = 0;
        waitpid(pid, &raw, 0);
        ASSERT_TRUE(WIFSIGNALED(raw));
        EXPECT_EQ(WTERMSIG(raw), sig);
        EXPECT_EQ(readAll(target), "old");
        EXPECT_EQ(listing(dir), std::vector<std::string>{"image.ppm"});
    }
}

} // namespace
