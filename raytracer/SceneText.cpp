#include "SceneText.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>

namespace {

// Read from the file this much at a time.
constexpr std::size_t kBlock = std::size_t(1) << 18;
// A plain number shorter than this is converted without the C library.
constexpr std::size_t kNumberLookahead = 64;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

SceneText::SceneText(std::FILE* file) : file_(file), buffer_(kBlock)
{
    cur_ = end_ = buffer_.data();
}

bool SceneText::fill(std::size_t want)
{
    if (static_cast<std::size_t>(end_ - cur_) >= want) return true;
    if (at_end_) return cur_ != end_;

    // Move what is left to the front, grow the window when want does not fit, and read on
    // until want bytes are there. (The byte get returned last is never needed again once
    // more is asked for.)
    const std::size_t consumed = static_cast<std::size_t>(cur_ - buffer_.data());
    std::size_t filled = static_cast<std::size_t>(end_ - cur_);
    if (consumed > 0) std::memmove(buffer_.data(), cur_, filled);
    base_ += static_cast<long>(consumed);
    if (buffer_.size() < want) buffer_.resize(std::max(want, 2 * buffer_.size()));
    while (filled < want) {
        const std::size_t room = buffer_.size() - filled;
        const std::size_t got = std::fread(buffer_.data() + filled, 1, room, file_);
        filled += got;
        // fread returns less only at the end of the file or on a read error.
        if (got < room) {
            at_end_ = true;
            break;
        }
    }
    cur_ = buffer_.data();
    end_ = buffer_.data() + filled;
    return cur_ != end_;
}

bool SceneText::skipPrefix(std::string_view prefix)
{
    fill(prefix.size());
    if (static_cast<std::size_t>(end_ - cur_) < prefix.size() ||
        std::memcmp(cur_, prefix.data(), prefix.size()) != 0)
        return false;
    cur_ += prefix.size();
    return true;
}

std::string_view SceneText::word(std::size_t limit)
{
    if (static_cast<std::size_t>(end_ - cur_) <= limit) fill(limit + 1);
    const char* const begin = cur_;
    const char* const stop = begin + std::min<std::size_t>(limit + 1, end_ - begin);
    const char* p = begin;
    while (p != stop && !isSpace(static_cast<unsigned char>(*p)))
        ++p;
    cur_ = p;
    return std::string_view(begin, static_cast<std::size_t>(p - begin));
}

bool SceneText::readFloat(float& value)
{
    // A plain decimal number: an optional sign, digits with at most one point among or
    // around them, then an optional exponent with digits of its own. When white space or the
    // end of the file follows it, fscanf would consume exactly these bytes and convert them
    // with strtof, which rounds correctly; so do the two ways below.
    if (static_cast<std::size_t>(end_ - cur_) < kNumberLookahead) fill(kNumberLookahead);
    const char* p = cur_;
    const char* const e = end_;
    const bool negative = p != e && *p == '-';
    if (p != e && (*p == '+' || *p == '-')) ++p;
    const char* const number = negative ? cur_ : p; // from_chars takes no '+'

    // The digits as one integer (while it has at most seven significant ones) and the
    // power of ten it is to be scaled by.
    std::uint32_t mantissa = 0;
    int significant = 0, digits = 0, exponent = 0;
    for (; p != e && isDigit(*p); ++p, ++digits) {
        if (mantissa == 0 && *p == '0') continue;
        if (++significant <= 7) mantissa = mantissa * 10 + static_cast<std::uint32_t>(*p - '0');
    }
    if (significant > 7) exponent += significant - 7;
    if (p != e && *p == '.') {
        for (++p; p != e && isDigit(*p); ++p, ++digits) {
            if (mantissa == 0 && *p == '0') {
                --exponent;
                continue;
            }
            if (++significant <= 7) {
                mantissa = mantissa * 10 + static_cast<std::uint32_t>(*p - '0');
                --exponent;
            }
        }
    }
    bool plain = digits > 0;
    if (plain && p != e && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool down = p != e && *p == '-';
        if (p != e && (*p == '+' || *p == '-')) ++p;
        int written = 0, length = 0;
        for (; p != e && isDigit(*p); ++p)
            if (++length <= 4) written = written * 10 + (*p - '0');
        plain = length > 0;
        exponent = length <= 4 ? exponent + (down ? -written : written) : INT_MAX;
    }
    if (!plain || (p != e ? !isSpace(static_cast<unsigned char>(*p)) : !at_end_))
        return readFloatThroughLibrary(value);

    // At most seven significant digits and a power of ten up to 10^10 are floats exactly,
    // so one multiplication or division rounds the number once, correctly.
    if (significant <= 7 && exponent >= -10 && exponent <= 10) {
        static const float kPowers[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f,
                                        1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
        const float m = static_cast<float>(mantissa);
        const float f = exponent >= 0 ? m * kPowers[exponent] : m / kPowers[-exponent];
        value = negative ? -f : f;
        cur_ = p;
        return true;
    }
    float converted = 0.0f;
    const std::from_chars_result r = std::from_chars(number, p, converted);
    // Out of float's range (where strtof's answer is still a number) is left to it.
    if (r.ec == std::errc() && r.ptr == p) {
        value = converted;
        cur_ = p;
        return true;
    }
    return readFloatThroughLibrary(value);
}

bool SceneText::readFloatThroughLibrary(float& value)
{
    // No form that "%f" reads holds white space, so the conversion ends at the first one.
    std::size_t n = 0;
    for (;;) {
        const std::size_t have = static_cast<std::size_t>(end_ - cur_);
        while (n < have && !isSpace(static_cast<unsigned char>(cur_[n])))
            ++n;
        if (n < have) {
            ++n;
            break;
        }
        if (at_end_ || !fill(have + kBlock) || static_cast<std::size_t>(end_ - cur_) == have) break;
    }
    if (n == 0) return false; // the end of the file

    std::FILE* f = fmemopen(const_cast<char*>(cur_), n, "r");
    if (f == nullptr) throw std::bad_alloc();
    int used = 0;
    const int got = std::fscanf(f, "%f%n", &value, &used);
    std::fclose(f);
    if (got != 1) return false;
    cur_ += used;
    return true;
}
