/*
 * Scans the text once from left to right, copying printable ASCII and each whole UTF-8 sequence
 * the decoder accepts, and escaping whatever else it meets one byte at a time.
 */
#include "Printable.h"

#include <cstdio>

namespace {

// Length of the well-formed UTF-8 sequence of a printable character at s[i], or 0.
std::size_t utf8Length(const std::string& s, std::size_t i)
{
    // Plain char may be signed, which would make bytes from 0x80 up negative and fail the range
    // tests below.
    const auto byte = [&s](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = byte(i);
    std::size_t n = 0;
    unsigned long code = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        code = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        code = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        code = b & 0x07;
    } else {
        return 0;
    }
    // Must come before the loop, which would otherwise read past a sequence cut off by the text's
    // end.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates, values beyond Unicode, the C1 controls and the invisible
    // byte-order mark are shown escaped.
    const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
    // For example, E0 80 AF decodes to 0x2F, below least[3] = 0x800, so it is refused.
    if (code < least[n] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
    if (code < 0xA0 || code == 0xFEFF) return 0;
    return n;
}

} // namespace

std::string printable(const std::string& text, bool keep_newlines)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if ((b >= 0x20 && b < 0x7F) || (b == '\n' && keep_newlines)) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // On 0 only this byte is escaped, so E2 41 gives \xE2 followed by an intact A.
        if (const std::size_t n = b >= 0x80 ? utf8Length(text, i) : 0) {
            out.append(text, i, n);
            i += n;
            continue;
        }
        // Four characters and the terminating null.
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
        out += escaped;
        ++i;
    }
    return out;
}
