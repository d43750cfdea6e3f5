#include "ProgressBar.h"

#include <algorithm>
#include <cmath>
#include <utility>

ProgressBar::ProgressBar(std::FILE* out, std::function<int()> columns, double interval)
    : out_(out), columns_(std::move(columns)), interval_(interval)
{
}

std::string ProgressBar::clock(double seconds)
{
    if (!(seconds >= 0) || seconds > 359999.0) return "--:--"; // unknown, or beyond 99 h
    const long long s = static_cast<long long>(seconds);
    char text[32];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    }
    return text;
}

std::string ProgressBar::line(long long done, long long total, double elapsed, int columns)
{
    const std::size_t budget = columns > 1 ? std::size_t(columns - 1) : 0;
    done = std::max(0LL, std::min(done, total));
    const int percent = total > 0 ? static_cast<int>(100.0 * double(done) / double(total)) : 100;
    // The remaining time assumes the rest goes as fast as what is done so far.
    const double left = done > 0 ? elapsed * double(total - done) / double(done) : -1.0;

    char share[8];
    std::snprintf(share, sizeof share, "%3d%%", percent);
    const std::string times = clock(elapsed) + " elapsed  " + clock(left) + " left";

    // Widest form first: a bar of 10 to 50 cells with the share and both times.
    const std::string head = "rendering [";
    const std::string tail = std::string("] ") + share + "  " + times;
    if (budget >= head.size() + 10 + tail.size()) {
        const std::size_t cells = std::min<std::size_t>(50, budget - head.size() - tail.size());
        const std::size_t filled =
            total > 0 ? std::size_t(double(cells) * double(done) / double(total)) : cells;
        return head + std::string(filled, '#') + std::string(cells - filled, '.') + tail;
    }

    // Narrow terminals: drop the bar, then the elapsed time, then cut what is left.
    const std::string noBar = std::string(share) + "  " + times;
    if (noBar.size() <= budget) return noBar;
    const std::string shareLeft = std::string(share) + "  " + clock(left) + " left";
    if (shareLeft.size() <= budget) return shareLeft;
    return std::string(share).substr(0, budget);
}

void ProgressBar::update(long long done, long long total, double elapsed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const bool due = redraws_ == 0 || done >= total || elapsed - last_draw_ >= interval_;
    if (!due) return;
    last_draw_ = elapsed;
    const int columns = columns_();
    draw(line(done, total, elapsed, columns), columns > 1 ? std::size_t(columns - 1) : 0);
}

void ProgressBar::finish(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    draw(text, text.size() + shown_length_);
    std::fputc('\n', out_);
    std::fflush(out_);
    shown_length_ = 0;
}

void ProgressBar::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (shown_length_ == 0) return;
    std::fprintf(out_, "\r%*s\r", static_cast<int>(shown_length_), "");
    std::fflush(out_);
    shown_length_ = 0;
}

void ProgressBar::draw(const std::string& text, std::size_t limit)
{
    // Back to the line's start; blanks cover the rest of a longer earlier line, but never
    // reach beyond limit.
    std::string padded = text;
    const std::size_t cover = std::min(shown_length_, limit);
    if (cover > padded.size()) padded.append(cover - padded.size(), ' ');
    std::fputc('\r', out_);
    std::fputs(padded.c_str(), out_);
    std::fflush(out_);
    shown_length_ = text.size();
    ++redraws_;
}
