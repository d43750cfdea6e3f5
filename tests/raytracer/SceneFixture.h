#pragma once

// Small helpers for the scene, render, driver, image and texture tests: scratch files with
// names unique to the running test or process (ctest runs tests in parallel), and a catcher
// for the renderer's stops.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "Reporter.h"
#include "Stop.h"

namespace scenetest {

// A reporter that keeps the lines it is given, each with its newline, per stream.
class ReportLog : public Reporter {
  public:
    void line(StopStream stream, const std::string& text) override
    {
        (stream == StopStream::Out ? out_ : err_) += text + "\n";
    }
    const std::string& outText() const { return out_; }
    const std::string& errText() const { return err_; }

  private:
    std::string out_;
    std::string err_;
};

// A scratch directory of its own for the running test, emptied on first use in the test so
// files of an earlier run cannot pass for new ones.
inline std::string scratchDir()
{
    static std::string cleaned_for;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    const std::string dir = std::string(TEST_BINARY_DIR) + "/scratch/" + name;
    if (cleaned_for != dir) {
        std::filesystem::remove_all(dir);
        cleaned_for = dir;
    }
    std::filesystem::create_directories(dir);
    return dir;
}

// Writes text (or bytes) to a file in the test's scratch directory; returns its path.
inline std::string writeFile(const std::string& name, const std::string& content)
{
    const std::string path = scratchDir() + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out << content;
    return path;
}

// A fixture whose files get names unique to this process and are removed afterwards, so
// parallel test runs never meet.
class ProcessFiles : public ::testing::Test {
  protected:
    // A new path in the test binary's directory: stem, a unique number, suffix.
    std::string uniquePath(const std::string& stem, const std::string& suffix)
    {
        static int counter = 0;
        std::string p = std::string(TEST_BINARY_DIR) + "/" + stem + "_" +
                        std::to_string(::getpid()) + "_" + std::to_string(counter++) + suffix;
        created_.push_back(p);
        return p;
    }
    void TearDown() override
    {
        for (const std::string& p : created_)
            std::remove(p.c_str());
    }

  private:
    std::vector<std::string> created_;
};

// Runs f and returns the Stop it throws; a test failure when it throws none.
inline Stop catchStop(const std::function<void()>& f)
{
    try {
        f();
    } catch (const Stop& s) {
        return s;
    }
    ADD_FAILURE() << "expected a Stop, none was thrown";
    return Stop{"<no stop>", StopStream::Err, 0};
}

// A 24-bit BMP file written byte by byte, rows bottom first, each padded to 4 bytes.
// rgb holds width * height colours, top row first, as red, green, blue bytes.
inline std::string bmpBytes(int width, int height, const std::vector<unsigned char>& rgb)
{
    const int row = (3 * width + 3) / 4 * 4;
    std::string b;
    auto u16 = [&](unsigned v) {
        b.push_back(static_cast<char>(v & 0xff));
        b.push_back(static_cast<char>((v >> 8) & 0xff));
    };
    auto u32 = [&](unsigned v) {
        u16(v & 0xffff);
        u16(v >> 16);
    };
    u16(19778);
    u32(54 + row * height);
    u32(0);
    u32(54);
    u32(40);
    u32(width);
    u32(height);
    u16(1);
    u16(24);
    for (int k = 0; k < 6; ++k)
        u32(0);
    for (int y = height - 1; y >= 0; --y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t i = 3 * static_cast<std::size_t>(y * width + x);
            b.push_back(static_cast<char>(rgb[i + 2]));
            b.push_back(static_cast<char>(rgb[i + 1]));
            b.push_back(static_cast<char>(rgb[i]));
        }
        for (int k = 3 * width; k < row; ++k)
            b.push_back(0);
    }
    return b;
}

} // namespace scenetest
