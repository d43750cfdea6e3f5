// The progress bar and summary line a person sees on a terminal: their text, their width,
// how often they are redrawn, and the real program on a pseudo terminal.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "ProgressBar.h"
#include "SceneFixture.h"

namespace {

// True for prefix + "<digits>.<two digits> s (<digits> rays/s)". (std::regex would do, but
// it draws false uninitialised-use warnings from this compiler's library.)
bool isSummaryLine(const std::string& line, const std::string& prefix)
{
    if (line.compare(0, prefix.size(), prefix) != 0) return false;
    std::size_t k = prefix.size();
    auto digits = [&](std::size_t least, std::size_t most) {
        std::size_t n = 0;
        while (k < line.size() && std::isdigit(static_cast<unsigned char>(line[k])) && n < most) {
            ++k;
            ++n;
        }
        return n >= least;
    };
    auto literal = [&](const std::string& text) {
        if (line.compare(k, text.size(), text) != 0) return false;
        k += text.size();
        return true;
    };
    return digits(1, 99) && literal(".") && digits(2, 2) && literal(" s (") && digits(1, 99) &&
           literal(" rays/s)") && k == line.size();
}

TEST(ProgressBar, ClockShowsMinutesAndSecondsThenHours)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "0:00"},       {59.9, "0:59"}, {61, "1:01"},   {3599, "59:59"},  {3600, "1:00:00"},
        {3725, "1:02:05"}, {-1, "--:--"},  {nan, "--:--"}, {1e300, "--:--"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProgressBar::clock(c.seconds), c.text) << c.seconds;
}

TEST(ProgressBar, LineShortensStepByStepToFitTheTerminal)
{
    // Half done after 3 s: 3 s left.
    const std::string times = "0:03 elapsed  0:03 left";
    struct Case {
        int columns;
        std::string text;
    } cases[] = {
        {81, "rendering [" + std::string(19, '#') + std::string(19, '.') + "]  50%  " + times},
        {200, "rendering [" + std::string(25, '#') + std::string(25, '.') + "]  50%  " + times},
        {53, "rendering [#####.....]  50%  " + times}, // the narrowest bar: 10 cells
        {52, " 50%  " + times},
        {30, " 50%  " + times},
        {29, " 50%  0:03 left"},
        {16, " 50%  0:03 left"},
        {15, " 50%"},
        {4, " 50"},
        {1, ""},
        {0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProgressBar::line(50, 100, 3.0, c.columns), c.text) << c.columns << " columns";
}

TEST(ProgressBar, LineNeverReachesTheLastColumn)
{
    for (int columns = 0; columns <= 120; ++columns)
        for (long long done : {0LL, 1LL, 7LL, 99LL, 100LL})
            for (double elapsed : {0.0, 59.0, 4000.0, 1e9}) {
                const std::string text = ProgressBar::line(done, 100, elapsed, columns);
                EXPECT_LE(text.size(), std::size_t(std::max(columns - 1, 0)))
                    << columns << " columns, " << done << " done, " << elapsed << " s";
            }
}

TEST(ProgressBar, ShareBarAndRemainingTimeFollowTheWorkDone)
{
    struct Case {
        long long done, total;
        double elapsed;
        const char* share;
        const char* left;
    } cases[] = {
        {0, 400, 0.0, "  0%", "--:-- left"}, // nothing done: no estimate yet
        {100, 400, 10.0, " 25%", "0:30 left"},
        {399, 400, 399.0, " 99%", "0:01 left"}, // rounded down, never 100 too early
        {400, 400, 12.0, "100%", "0:00 left"},
        {500, 400, 12.0, "100%", "0:00 left"}, // more than all is all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.share);
        const std::string text = ProgressBar::line(c.done, c.total, c.elapsed, 100);
        EXPECT_NE(text.find(std::string("] ") + c.share + "  "), std::string::npos) << text;
        EXPECT_EQ(text.substr(text.size() - std::string(c.left).size()), c.left) << text;
        // The bar is filled in proportion, from the left.
        const std::size_t open = text.find('['), close = text.find(']');
        const std::size_t cells = close - open - 1;
        const std::size_t filled =
            cells * std::size_t(std::min(c.done, c.total)) / std::size_t(c.total);
        EXPECT_EQ(text.substr(open + 1, cells),
                  std::string(filled, '#') + std::string(cells - filled, '.'));
    }
}

// Everything a bar wrote, read back from a temporary file.
std::string contents(std::FILE* file)
{
    std::fflush(file);
    std::rewind(file);
    std::string text;
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file))
        text.push_back(char(c));
    return text;
}

TEST(ProgressBar, RedrawsAFewTimesASecondAndAlwaysAtTheEnd)
{
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    ProgressBar bar(
        file, [] { return 30; }, 0.25);
    const struct {
        long long done;
        double elapsed;
        bool drawn;
    } steps[] = {
        {0, 0.0, true},                                    // the first call shows the bar at once
        {1, 0.1, false}, {2, 0.2, false}, {3, 0.3, true},  // a quarter second after the last redraw
        {4, 0.5, false}, {5, 0.6, true},  {6, 0.61, true}, // the last row is always shown
    };
    int expected = 0;
    for (const auto& s : steps) {
        bar.update(s.done, 6, s.elapsed);
        expected += s.drawn ? 1 : 0;
        EXPECT_EQ(bar.redraws(), expected) << "at " << s.elapsed << " s";
    }
    std::fclose(file);
}

TEST(ProgressBar, EachRedrawReturnsToTheLineStartAndBlanksWhatIsLeft)
{
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    int columns = 60;
    ProgressBar bar(
        file, [&columns] { return columns; }, 0.0);
    bar.update(1, 2, 1.0); // wide: with a bar
    const std::string wide = ProgressBar::line(1, 2, 1.0, 60);
    columns = 20; // the window was made narrower
    bar.update(2, 2, 2.0);
    const std::string narrow = ProgressBar::line(2, 2, 2.0, 20);
    bar.finish("done");
    // The narrow line's blanks stop at the new width; the summary covers the narrow line.
    EXPECT_EQ(contents(file), "\r" + wide + "\r" + narrow + std::string(19 - narrow.size(), ' ') +
                                  "\rdone" + std::string(narrow.size() - 4, ' ') + "\n");
    std::fclose(file);
}

TEST(ProgressBar, ClearBlanksTheLineForAMessage)
{
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    ProgressBar bar(
        file, [] { return 30; }, 0.0);
    bar.clear(); // nothing shown yet: nothing to blank
    bar.update(1, 4, 1.0);
    const std::string shown = ProgressBar::line(1, 4, 1.0, 30);
    bar.clear();
    EXPECT_EQ(contents(file), "\r" + shown + "\r" + std::string(shown.size(), ' ') + "\r");
    std::fclose(file);
}

// ---------------------------------------------------------------------------------------
// The program on a pseudo terminal of a chosen width: standard error is the terminal,
// standard output goes to a file.

struct TerminalRun {
    int status = -1;
    std::string screen; // what the terminal received
};

TerminalRun runOnTerminal(const std::vector<std::string>& args, unsigned short columns,
                          const std::string& stdout_file)
{
    TerminalRun result;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo terminal";
        return result;
    }
    const std::string slave_name = ptsname(master);
    const int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    ioctl(slave, TIOCSWINSZ, &size);

    std::vector<std::string> storage = {RAYTRACER_BIN};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child == 0) {
        const int out = open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(slave, 2);
        close(master);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(slave);
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) {
            result.screen.append(buffer, std::size_t(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break; // EIO once the child has closed the terminal
        }
    }
    close(master);
    int raw = 0;
    waitpid(child, &raw, 0);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

// Splits the terminal text at carriage returns and line feeds, dropping trailing blanks.
std::vector<std::string> redraws(const std::string& screen)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : screen + "\n") {
        if (c == '\r' || c == '\n') {
            while (!part.empty() && part.back() == ' ')
                part.pop_back();
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part.push_back(c);
        }
    }
    return parts;
}

TEST(ProgressOnTerminal, BarFitsTheTerminalAndASummaryEndsTheRender)
{
    // A sphere, a triangle and a two-face mesh under a transform: 3 objects, 3 triangles.
    const std::string dir = scenetest::scratchDir();
    scenetest::writeFile("quad.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3\nf 1 3 4\n");
    const std::string scene = scenetest::writeFile(
        "scene.txt", "PerspectiveCamera { center 0 0 10 direction 0 0 -1 up 0 1 0 angle 30 }\n"
                     "Lights { numLights 1 DirectionalLight { direction 0 0 -1 color 1 1 1 } }\n"
                     "Materials { numMaterials 1 Material { } }\n"
                     "Group { numObjects 3 MaterialIndex 0\n"
                     "  Sphere { center 0 0 0 radius 1 }\n"
                     "  Triangle { vertex0 -2 -2 0 vertex1 -1 -2 0 vertex2 -2 -1 0 }\n"
                     "  Transform { Translate 1 1 0 Group { numObjects 1 TriangleMesh { obj_file "
                     "quad.obj } } }\n"
                     "}\n");
    for (unsigned short columns : {40, 100}) {
        SCOPED_TRACE(std::to_string(columns) + " columns");
        const std::string out = dir + "/out.txt";
        const TerminalRun r = runOnTerminal(
            {"-input", scene, "-size", "30", "20", "-output", dir + "/c.png"}, columns, out);
        ASSERT_EQ(r.status, 0) << r.screen;

        // Bars from 0 % to 100 %, none wider than the terminal less one column.
        const std::vector<std::string> parts = redraws(r.screen);
        ASSERT_GE(parts.size(), 3u) << r.screen;
        for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
            EXPECT_LT(parts[k].size(), std::size_t(columns)) << parts[k];
            EXPECT_NE(parts[k].find('%'), std::string::npos) << parts[k];
        }
        EXPECT_NE(parts.front().find("  0%"), std::string::npos) << parts.front();
        EXPECT_NE(parts[parts.size() - 2].find("100%"), std::string::npos) << r.screen;
        EXPECT_EQ(parts.front().rfind("rendering [", 0) == 0, columns >= 80) << parts.front();

        // One summary line: size, objects, triangles, time and rays per second.
        EXPECT_TRUE(
            isSummaryLine(parts.back(), "rendered 30 x 20 pixels, 3 objects, 3 triangles in "))
            << parts.back();
        // Standard output has only the echo; the image is written.
        std::ifstream echo(out);
        std::string first;
        std::getline(echo, first);
        EXPECT_EQ(first, "Argument 1 is: -input");
        EXPECT_TRUE(std::ifstream(dir + "/c.png").good());
    }
}

TEST(ProgressOnTerminal, AStopDuringTheRenderStartsOnACleanLine)
{
    // No camera: the render stops after the bar was first drawn.
    const std::string dir = scenetest::scratchDir();
    const std::string scene = scenetest::writeFile("scene.txt", "Group { numObjects 0 }\n");
    const TerminalRun r = runOnTerminal(
        {"-input", scene, "-size", "4", "4", "-output", dir + "/c.png"}, 80, dir + "/out.txt");
    EXPECT_EQ(r.status, 1);
    const std::size_t at = r.screen.find("The scene has no PerspectiveCamera section");
    ASSERT_NE(at, std::string::npos) << r.screen;
    // The bar was blanked and the cursor returned before the message.
    ASSERT_GT(at, 1u);
    EXPECT_EQ(r.screen.substr(at - 2, 2), " \r") << r.screen;
    EXPECT_EQ(r.screen.find("rendered "), std::string::npos);
}

} // namespace
