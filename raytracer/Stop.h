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
    // The whole diagnosis in one line, complete on its own, for a reader who sees only
    // standard error: where (the program's name, or the file and line), what failed in plain
    // words and the offending text ("scene.txt:27: a number was expected for 'radius', found
    // 'big'"). Printed on standard error after the message; empty when the message already
    // says all of it.
    std::string location = {};
    // What failed, in plain words, for a reader that knows where the fault is and completes
    // the location line with it; empty when the message says it.
    std::string detail = {};
};

// Throws a Stop with the message (no trailing newline) on the given stream.
[[noreturn]] void stop(const std::string& message, StopStream stream = StopStream::Err,
                       int status = 1);

// Throws a Stop whose message is followed by the given plain-words detail of the fault; the
// reader that knows where the fault lies puts its place in front of it.
[[noreturn]] void stopWithDetail(const std::string& message, const std::string& detail,
                                 StopStream stream = StopStream::Err, int status = 1);

// A violated expectation: one line on standard error that quotes the condition's text,
// followed, when given, by the plain-words detail of the fault.
[[noreturn]] void expectationFailed(const char* conditionText, const std::string& detail = "");

// Stops with the condition's text when cond is false; real code in every build type.
inline void expect(bool cond, const char* conditionText)
{
    if (!cond) expectationFailed(conditionText);
}

// Prints the stop on its stream, then its location line on standard error (or, without one,
// its detail after the program's name), non-printable bytes escaped, and returns its exit
// status (for main).
int reportStop(const Stop& s);
