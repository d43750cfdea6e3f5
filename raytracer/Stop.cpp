#include "Stop.h"

#include <cstdio>

void stop(const std::string& message, StopStream stream, int status)
{
    throw Stop{message, stream, status};
}

void expectationFailed(const char* conditionText)
{
    stop(std::string("Expectation failed: ") + conditionText);
}

int reportStop(const Stop& s)
{
    std::fflush(stdout);
    std::FILE* out = s.stream == StopStream::Out ? stdout : stderr;
    std::fprintf(out, "%s\n", s.message.c_str());
    std::fflush(out);
    if (!s.location.empty()) {
        std::fprintf(stderr, "%s\n", s.location.c_str());
        std::fflush(stderr);
    }
    return s.status;
}
