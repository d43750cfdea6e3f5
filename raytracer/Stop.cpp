/*
 * Turns a fault into a thrown Stop holding its message, stream and status, and prints such a Stop
 * as one or two lines. Printing does not end the program: the status goes back to the caller.
 */
#include "Stop.h"

#include <cstdio>

#include "Printable.h"

void stop(const std::string& message, StopStream stream, int status)
{
    throw Stop{message, stream, status};
}

void stopWithDetail(const std::string& message, const std::string& detail, StopStream stream,
                    int status)
{
    throw Stop{message, stream, status, "", detail};
}

void expectationFailed(const char* conditionText, const std::string& detail)
{
    stopWithDetail(std::string("Expectation failed: ") + conditionText, detail);
}

int reportStop(const Stop& s)
{
    // Flushed first so that earlier output precedes a message sent to stderr.
    std::fflush(stdout);
    std::FILE* out = s.stream == StopStream::Out ? stdout : stderr;
    std::fprintf(out, "%s\n", printable(s.message, true).c_str());
    std::fflush(out);
    // Nobody placed the fault: the program's name stands for the place.
    const std::string line = !s.location.empty() ? s.location
                             : !s.detail.empty() ? "raytracer: " + s.detail
                                                 : "";
    // This second line goes to stderr even when the message went to stdout.
    if (!line.empty()) {
        std::fprintf(stderr, "%s\n", printable(line).c_str());
        std::fflush(stderr);
    }
    return s.status;
}
