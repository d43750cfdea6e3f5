#pragma once

#include <string>

#include "Stop.h"

// Where the readers send what is worth saying but does not stop them: warnings and notes
// ("Cannot open mesh.obj", "face skipped: ..."). A reader is handed one; the program gives
// the standard one, a test its own to look at the lines. Faults that stop go through Stop.
class Reporter {
  public:
    virtual ~Reporter() = default;

    // One line of text (without its newline), meant for the given stream.
    virtual void line(StopStream stream, const std::string& text) = 0;

    void out(const std::string& text) { line(StopStream::Out, text); }
    void err(const std::string& text) { line(StopStream::Err, text); }

    // Standard output and standard error: each line is written at once, standard output
    // flushed before anything goes to standard error, so the two keep their order.
    static Reporter& standard();
};
