/*
 * Writes each message to the process's standard streams through one shared reporter.
 */
#include "Reporter.h"

#include <cstdio>

namespace {

class StandardReporter : public Reporter {
  public:
    void line(StopStream stream, const std::string& text) override
    {
        std::fflush(stdout);
        std::FILE* to = stream == StopStream::Out ? stdout : stderr;
        // Written by length, so a percent sign or null byte passes through unchanged.
        std::fwrite(text.data(), 1, text.size(), to);
        std::fputc('\n', to);
        std::fflush(to);
    }
};

} // namespace

Reporter& Reporter::standard()
{
    static StandardReporter reporter;
    return reporter;
}
