#pragma once

// Runs the raytracer's command line in the test process, its output captured: standard
// error is kept for the test to read, standard output is dropped.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RenderDriver.h"

namespace scenetest {

struct ProgramRun {
    int status;
    std::string err;
};

// args are the arguments after the program name.
inline ProgramRun runProgram(std::vector<std::string> args)
{
    args.insert(args.begin(), "raytracer");
    std::vector<char*> argv;
    for (std::string& s : args)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = runRaytracer(static_cast<int>(args.size()), argv.data());
    ProgramRun r{status, testing::internal::GetCapturedStderr()};
    testing::internal::GetCapturedStdout();
    return r;
}

} // namespace scenetest
