// The scene file's text is read in blocks and its numbers converted without the C library in
// the common case. Every number must still read exactly as fscanf's "%f" reads it from the
// stream (the same float, the same bytes consumed, the same refusals), and words and bytes
// that straddle the blocks must come out whole and in place.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "SceneText.h"

namespace {

// A unique_ptr calls its deleter for a non-null pointer only, so a stream that could not be opened
// is never passed to fclose. Closing a tmpfile() stream also deletes the file behind it, which
// leaves nothing to tidy up after a test.
struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, Closer>;

// A stream holding text (NUL bytes included), at its start.
File streamOf(const std::string& text)
{
    // tmpfile() opens for binary update, so line ends are not translated and ftell counts plain
    // bytes.
    File f(std::tmpfile());
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), f.get());
    // C requires a flush or a reposition between writing and reading the same stream; rewind does
    // that and puts the first read at byte 0.
    std::rewind(f.get());
    return f;
}

// The raw pattern is compared instead of the value, because == would take -0 for +0 and would
// never find a NaN equal to itself.
std::uint32_t bits(float x)
{
    std::uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Reads text's numbers one after another, skipping white space first, both ways; stops at the
// first refusal. Returns the number of disagreements, reported as failures.
int compareWithFscanf(const std::string& text, int max_reports = 5)
{
    // Two files with the same bytes: reading in blocks moves the underlying stream further than
    // the numbers handed out so far, which would upset fscanf if it shared that stream.
    File a = streamOf(text), b = streamOf(text);
    SceneText scene_text(a.get());
    int wrong = 0;
    for (int k = 0;; ++k) {
        scene_text.skipSpace();
        float ours = 0.0f, theirs = 0.0f;
        const bool read = scene_text.readFloat(ours);
        int used = 0;
        const long before = std::ftell(b.get());
        // "%n" does not add to fscanf's result, so 1 means that a float was converted. Both 0 (no
        // number here) and EOF (nothing left) count as a refusal.
        const bool library = std::fscanf(b.get(), "%f%n", &theirs, &used) == 1;
        const std::string where = "number " + std::to_string(k) + " at " + std::to_string(before) +
                                  " of '" + text.substr(0, std::min<std::size_t>(text.size(), 60)) +
                                  "'";
        if (read != library) {
            if (++wrong <= max_reports)
                ADD_FAILURE() << where << ": read " << read << ", fscanf " << library;
            return wrong;
        }
        // An agreed refusal ends the text, and the positions after it are not compared. "1..2"
        // gives 1 from "1.", then 0.2 from ".2", then the refusal at the end.
        if (!read) return wrong;
        // The right value with the wrong number of bytes taken would spoil the next number, so the
        // position is checked along with the bits. After a disagreement the two streams may be out
        // of step, hence the return at once; the result is therefore 0 or 1.
        if (bits(ours) != bits(theirs) || scene_text.position() != std::ftell(b.get())) {
            if (++wrong <= max_reports)
                ADD_FAILURE() << where << ": " << ours << " up to " << scene_text.position()
                              << ", fscanf " << theirs << " up to " << std::ftell(b.get());
            return wrong;
        }
    }
}

// The forms cover signs and points without digits, unfinished exponents, hexadecimal, infinities
// and NaNs, overflow, underflow and rounding ties. The hardest pair lies just above and just below
// 1 + 2^-24, the midpoint between 1 and the next float: going through a double would lose the last
// digits and make both an exact tie.
TEST(SceneText, NumbersReadAsFscanfReadsThem)
{
    // Every form "%f" meets, then each followed by what may stand after a number.
    const std::vector<std::string> forms = {"0",
                                            "-0",
                                            "+0",
                                            "1",
                                            "+1",
                                            "-1",
                                            ".5",
                                            "+.5",
                                            "-.5",
                                            "5.",
                                            "-5.",
                                            ".",
                                            "-",
                                            "+",
                                            "-.",
                                            "1e5",
                                            "1E5",
                                            "1e+5",
                                            "1e-5",
                                            "1e",
                                            "1e+",
                                            "1e-",
                                            "e5",
                                            "1.5e",
                                            "-2.5E+3",
                                            "++1",
                                            "+-1",
                                            "--1",
                                            "1..2",
                                            "1.2.3",
                                            "1e5e5",
                                            "1,5",
                                            "0x1p3",
                                            "0X1.8P+1",
                                            "0x",
                                            "0xg",
                                            "0x1.fffffep127",
                                            "0x1p-149",
                                            "0x1p-150",
                                            "0x.8",
                                            "0x1p",
                                            "inf",
                                            "-INF",
                                            "+Inf",
                                            "infinity",
                                            "INFINITY",
                                            "infin",
                                            "in",
                                            "nan",
                                            "-NaN",
                                            "nan(123)",
                                            "nan(",
                                            "nan(abc",
                                            "nan()",
                                            "nan(a_b)",
                                            "1e400",
                                            "-1e400",
                                            "1e-50",
                                            "1e-40",
                                            "1.4e-45",
                                            "7e-46",
                                            "7.0064923e-46",
                                            "1.17549435e-38",
                                            "3.4028235e38",
                                            "3.4028236e38",
                                            "3.40282357e38",
                                            "0000001",
                                            "00000000000000000000001.5",
                                            std::string(80, '1'),
                                            "0." + std::string(70, '0') + "1",
                                            std::string(30, '1') + "e-30",
                                            "1e0000000000000000000000005",
                                            "0e999999999999",
                                            "1e-99999",
                                            "16777217",
                                            "16777216.5",
                                            "0.30000001192092896",
                                            "9999999",
                                            "99999999",
                                            "0.1",
                                            "1234567",
                                            "1234567e10",
                                            "1234567e-10",
                                            "1234567e11",
                                            "1234567e-11",
                                            "12345678e-10",
                                            "0.0000001",
                                            "1.00000005960464477539062501",
                                            "1.00000005960464477539062499",
                                            "-0.526845",
                                            "0.000000",
                                            "1.e2",
                                            "1f",
                                            "1.5}",
                                            "}",
                                            "{",
                                            "x",
                                            "\xef\xbb\xbf",
                                            std::string("1\0"
                                                        "2",
                                                        3),
                                            std::string("\0", 1),
                                            ""};
    // A follower may also extend the number: "1e" and "5" join to "1e5", "1" and "." to "1.". The
    // NUL needs its explicit length, since a plain literal would end there and give an empty
    // string.
    const std::vector<std::string> after = {
        "", " ", "\n", "\t7", "}", "x", "e", ".", "5", std::string("\0", 1), " 2.5 -3"};
    // Each pair adds at most 1, so this counts the failing pairs, and one bad pair does not keep
    // the rest from being tried.
    int wrong = 0;
    for (const std::string& form : forms)
        for (const std::string& next : after)
            wrong += compareWithFscanf(form + next);
    EXPECT_EQ(wrong, 0);
}

TEST(SceneText, RandomNumbersAndNearNumbersReadAsFscanfReadsThem)
{
    // The fixed seed repeats the same draws in each run of one build. Several draws share an
    // argument list below, and their order there is left to the compiler, so another compiler may
    // produce other numbers.
    std::mt19937_64 rng(11);
    // Gives 0 to n - 1, and n must not be 0. The result is signed so that the subtractions below
    // can go negative, and long long so that it matches "%lld".
    auto below = [&](std::uint64_t n) { return static_cast<long long>(rng() % n); };
    char buf[128];
    std::string text;
    for (int k = 0; k < 30000; ++k) {
        // The six kinds take turns, 5000 of each. Five of them go into the shared text; the last
        // is compared on the spot.
        switch (k % 6) {
        case 0: // what scene writers print
            // The values run from -1e9 to just under 1e9, divided by 1 to 10^9 and printed with 0
            // to 7 decimals. A draw of 1500000000 with divisor 10^3 and two decimals prints
            // "500000.00".
            std::snprintf(buf, sizeof buf, "%.*f", int(below(8)),
                          double(below(2000000000) - 1000000000) /
                              std::pow(10.0, double(below(10))));
            break;
        case 1:
            // The shift leaves 53 bits, which a double holds exactly. Scaling by 2^0 down to
            // 2^-199 spreads the values from about 9e15 to the bottom of float's range.
            std::snprintf(buf, sizeof buf, "%.9g",
                          std::ldexp(double(rng() >> 11), -int(below(200))));
            break;
        case 2: { // halfway between two floats, exactly or within a double's precision
            // Any whole number below 2^24 is an exact float, and the scaling keeps it so. The
            // midpoint needs one bit more than a float has, which is why the sum is made in
            // double.
            const float f = std::ldexp(float(below(16777216)), int(below(80)) - 40);
            // The digit count decides on which side of the midpoint the text falls. For f = 1, 30
            // digits print the exact tie 1.000000059604644775390625, while 9 digits print
            // 1.00000006, just above it.
            const int digits[] = {30, 17, 16, 15, 9, 8};
            std::snprintf(buf, sizeof buf, "%.*g", digits[below(6)],
                          (double(f) + double(std::nextafter(f, 1e30f))) / 2);
            break;
        }
        case 3: // short mantissas with exponents around the edge of the exact powers
            // Mantissas up to 19999999 pass 2^24 = 16777216, after which a float no longer holds
            // every whole number. Exponents from -15 to 14 pass 10, and 10^10 is the largest power
            // of ten a float holds exactly. Both limits are thus tried from both sides.
            std::snprintf(buf, sizeof buf, "%s%llde%d", below(2) ? "-" : "+", below(20000000),
                          int(below(30)) - 15);
            break;
        case 4: // subnormal and near the smallest normal float
            // The values run from 2^-159, which is too small for any float but zero, up to 2^-110,
            // across the smallest subnormal 2^-149 and the smallest normal 2^-126. Adding 1 keeps
            // zero out.
            std::snprintf(buf, sizeof buf, "%.*g", int(below(12)) + 1,
                          std::ldexp(double(below(1 << 20) + 1), -int(below(30)) - 130));
            break;
        default: { // bytes that start or nearly make numbers
            // The draw below uses the size less one, so that the literal's closing NUL is never
            // picked.
            static const char kAlphabet[] = "0123456789+-.eExXpPiInNaAfFtTyY()_";
            const int length = 1 + int(below(10));
            std::string word;
            for (int j = 0; j < length; ++j)
                word += kAlphabet[below(sizeof kAlphabet - 1)];
            // Such words get streams of their own, because a refusal inside the shared text would
            // end its comparison there. The continue then skips the append, as buf still holds an
            // earlier number.
            EXPECT_EQ(compareWithFscanf(word + (below(2) ? " " : "")), 0);
            continue;
        }
        }
        text += buf;
        text += below(4) == 0 ? "\n" : " ";
    }
    // One long stream, so that numbers also straddle the blocks the text is read in.
    EXPECT_EQ(compareWithFscanf(text), 0);
}

TEST(SceneText, LongNumbersAndNumbersAcrossBlocksReadWhole)
{
    std::string text;
    std::mt19937 rng(5);
    // The long numbers have 100 to 499 zeros after the point and so read as 1, but all their
    // digits must still be consumed for the next number to start in the right place.
    while (text.size() < 700000) {
        // Mostly short numbers; now and then one of hundreds of digits.
        if (rng() % 50 == 0)
            text += "1." + std::string(100 + rng() % 400, '0') + std::to_string(rng() % 10) + " ";
        else
            text += std::to_string(int(rng() % 20000) - 10000) + "." +
                    std::to_string(rng() % 1000) + " ";
    }
    // Numbers longer than a whole block: one that reads as 1, one that falls below the
    // smallest float and one past the largest.
    text += "1." + std::string(300000, '0') + "1 ";
    text += "0." + std::string(300000, '0') + "1 ";
    // The closing 2.5 is there to show that reading goes on at the right byte after a number that
    // ran over the whole range.
    text += "1" + std::string(300000, '0') + " 2.5";
    EXPECT_EQ(compareWithFscanf(text), 0);
}

TEST(SceneText, WordsAndBytesAcrossBlocksComeOutWholeAndInPlace)
{
    // Words of every length up to beyond the limit, between runs of white space.
    std::mt19937 rng(9);
    std::string text;
    // Keeps where a word starts in the text and what it holds, the expected answers for the
    // reading loop.
    struct Word {
        long at;
        std::string text;
    };
    std::vector<Word> words;
    // The six characters isspace accepts in the C locale; % 6 leaves the closing NUL out.
    const char kSpace[] = " \t\n\v\f\r";
    while (text.size() < 900000) {
        const int spaces = int(rng() % 3);
        for (int k = 0; k < spaces; ++k)
            text += kSpace[rng() % 6];
        // When no white space was drawn, one blank keeps two words from joining. An empty text
        // gets none, so the first word may start at byte 0.
        if (!text.empty() && !SceneText::isSpace(static_cast<unsigned char>(text.back())))
            text += ' ';
        // About one word in eight has 200 to 319 bytes, so lengths fall on both sides of the limit
        // of 255; the others have 1 to 12.
        const std::size_t length = rng() % 8 == 0 ? 200 + rng() % 120 : 1 + rng() % 12;
        std::string word;
        for (std::size_t k = 0; k < length; ++k)
            word += static_cast<char>('!' + rng() % 94);
        // The offset has to be taken before the word is appended, while the text's size is still
        // the word's start.
        words.push_back({static_cast<long>(text.size()), word});
        text += word;
    }
    File f = streamOf(text);
    SceneText scene_text(f.get());
    const std::size_t limit = 255;
    for (const Word& w : words) {
        scene_text.skipSpace();
        // An assertion that stops the test, since after one slip all later words would be reported
        // as wrong too.
        ASSERT_EQ(scene_text.position(), w.at);
        const std::string got(scene_text.word(limit));
        // A word beyond the limit comes out one byte longer than the limit, to say so.
        ASSERT_EQ(got, w.text.substr(0, limit + 1)) << "word at " << w.at;
        // A word of 300 bytes comes out as 256, and the other 44 must still be waiting in the
        // stream. Taking them here also brings the next round to the white space. For words of up
        // to 256 bytes the loop does nothing.
        for (std::size_t k = got.size(); k < w.text.size(); ++k)
            ASSERT_EQ(scene_text.get(), static_cast<unsigned char>(w.text[k]));
    }
    // The text ends with a word, so nothing is left: asking for another word gives an empty one,
    // and asking for a byte gives EOF.
    scene_text.skipSpace();
    EXPECT_TRUE(scene_text.word(limit).empty());
    EXPECT_EQ(scene_text.get(), EOF);

    // Byte by byte, giving every other byte back and taking it again.
    File g = streamOf(text);
    SceneText bytes(g.get());
    for (std::size_t k = 0; k < text.size(); ++k) {
        int c = bytes.get();
        // The position must step back to k after the unget, and the byte taken again is the one
        // compared below, so a byte given back wrongly shows.
        if (k % 2 == 0) {
            bytes.unget(c);
            ASSERT_EQ(bytes.position(), static_cast<long>(k));
            c = bytes.get();
        }
        ASSERT_EQ(c, static_cast<unsigned char>(text[k])) << "byte " << k;
    }
    EXPECT_EQ(bytes.get(), EOF);
    // Meeting the end must not move the position past the last byte.
    EXPECT_EQ(bytes.position(), static_cast<long>(text.size()));
}

} // namespace
