#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

// One line of progress for a person watching a render on a terminal: share done, elapsed
// and remaining time, redrawn in place a few times a second and never wider than the
// terminal. The driver creates one only when standard error is a terminal, so a piped run
// stays silent. Updates may come from several threads.
class ProgressBar {
  public:
    // columns tells the terminal's current width (asked again at every redraw, so a resized
    // window is followed); interval is the least time between two redraws, in seconds.
    ProgressBar(std::FILE* out, std::function<int()> columns, double interval = 0.25);

    // done of total units are finished after elapsed seconds. Redraws when the interval has
    // passed since the last redraw, on the first call and when everything is done.
    void update(long long done, long long total, double elapsed);

    // Replaces the bar by one line of text (the summary) and ends the line.
    void finish(const std::string& text);

    // Blanks the bar and leaves the cursor at the line's start, so that a message printed
    // next (a stop during the render) starts a clean line.
    void clear();

    // The bar's text for this state, at most columns - 1 characters so that the cursor
    // never wraps: "rendering [#####.....]  50%  0:03 elapsed  0:03 left", shortened step by
    // step on narrow terminals.
    static std::string line(long long done, long long total, double elapsed, int columns);

    // Seconds as m:ss, or h:mm:ss from one hour on; "--:--" for an unknown time.
    static std::string clock(double seconds);

    int redraws() const { return redraws_; }

  private:
    void draw(const std::string& text, std::size_t limit);

    std::FILE* out_;
    std::function<int()> columns_;
    double interval_;
    double last_draw_ = 0.0;
    int redraws_ = 0;
    std::size_t shown_length_ = 0; // length of the line on screen, to blank its rest
    std::mutex mutex_;
};
