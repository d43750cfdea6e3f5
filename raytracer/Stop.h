#pragma once

#include <string>

// The one way the renderer fails. A reader that meets a fault throws a Stop carrying the
// message, the stream it belongs on and the exit status; only the program's top level
// prints it and ends the process. Tests and fuzz targets can therefore call any reader
// many times in one process and look at the diagnostic instead of dying with it.
enum class StopStream { Out, Err };

struct Stop {
    std::string message; // printed as is, followed by a newline
    StopStream stream = StopStream::Err;
    int status = 1;
    // Where in an input file the fault lies ("scene.txt:12: near 'radius'"), or empty;
    // printed as a second line on standard error.
    std::string location = {};
};

// Throws a Stop with the message (no trailing newline) on the given stream.
[[noreturn]] void stop(const std::string& message, StopStream stream = StopStream::Err,
                       int status = 1);

// A violated expectation: one line on standard error that quotes the condition's text.
[[noreturn]] void expectationFailed(const char* conditionText);

// Stops with the condition's text when cond is false; real code in every build type.
inline void expect(bool cond, const char* conditionText)
{
    if (!cond) expectationFailed(conditionText);
}

// Prints the stop on its stream, then its location on standard error, and returns its exit
// status (for main).
int reportStop(const Stop& s);
