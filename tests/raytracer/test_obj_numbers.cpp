// OBJ coordinates are read without the C library in the common case; they must still be the
// float nearest to the decimal number, exactly what strtof gives, including numbers that lie
// exactly halfway between two floats, subnormal ones and many-digit ones.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Mesh.h"

namespace {

// The comparison is on bit patterns because 0.0f == -0.0f would hide a lost minus sign in "-0" or
// "-0.0e5". Copying through memcpy reads the representation without breaking the aliasing rules.
std::uint32_t bits(float x)
{
    std::uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

TEST(ObjNumbers, EveryCoordinateIsTheNearestFloat)
{
    // The fixed seed makes a failing number come back on the next run. The lambda returns long
    // long to match the %lld conversions below.
    std::mt19937_64 rng(3);
    auto below = [&](std::uint64_t n) { return static_cast<long long>(rng() % n); };
    // 16777217 is 2^24 + 1, halfway between 16777216 and 16777218, and the tie goes to the even
    // significand, 16777216. The last two entries lie just above and just below 1 + 2^-24, so one
    // must give the float after 1 and the other 1 itself, though a double cannot tell them apart
    // from the tie.
    std::vector<std::string> numbers = {"0",
                                        "-0",
                                        "0.000000",
                                        "-0.0e5",
                                        "1e22",
                                        "1e23",
                                        "123456789012345678901",
                                        "3.4028234e38",
                                        "1.17549435e-38",
                                        "1.4e-45",
                                        "7.0e-46",
                                        "16777217",
                                        "0.1",
                                        "-2.5",
                                        "+3.75",
                                        "1.e2",
                                        ".5",
                                        "+.5",
                                        "-.5e-3",
                                        "1e0005",
                                        "1e-00045",
                                        "0e99999",
                                        "1e-99999",
                                        "00000000000000000000001.5",
                                        "0.000000000000000000000000001",
                                        "1234567890123456789",
                                        "12345678901234567890",
                                        "9007199254740993",
                                        "9007199254740992e-22",
                                        "1e-22",
                                        "1e-23",
                                        "3.4028235677973366e38",
                                        "3.40282356e38",
                                        "1.00000005960464477539062501",
                                        "1.00000005960464477539062499"};
    char buf[64];
    for (int k = 0; k < 28000; ++k) {
        switch (k % 7) {
        case 0: // what mesh writers print
            std::snprintf(buf, sizeof buf, "%.6f", double(below(20000000) - 10000000) / 1e6);
            break;
        case 1:
            // Shifting by 11 leaves 53 random bits, which a double holds exactly, so the scaling
            // by a power of two adds no rounding before printing.
            std::snprintf(buf, sizeof buf, "%.9g",
                          std::ldexp(double(rng() >> 11), -int(below(90))));
            break;
        case 2: { // halfway between two floats, exactly or within a double's precision
            // An integer below 2^24 is exact in a float, and the sum and its half are exact in
            // double. For f = 1 the midpoint is 1.000000059604644775390625: 30 digits print it
            // whole, 16 give 1.000000059604645, just above the tie, and 15 give 1.00000005960464,
            // just below it.
            const float f = std::ldexp(float(below(16777216)), -int(below(40)));
            const int digits[] = {30, 17, 16, 15};
            std::snprintf(buf, sizeof buf, "%.*g", digits[below(4)],
                          (double(f) + double(std::nextafter(f, 1e30f))) / 2);
            break;
        }
        case 3:
            std::snprintf(buf, sizeof buf, "%llde%d", below(100000), int(below(60)) - 30);
            break;
        case 4:
            std::snprintf(buf, sizeof buf, "-%lld.%06llde-%d", below(1000), below(1000000),
                          int(below(45)));
            break;
        case 5: // up to ten digits on either side of the point, or none on one side
        {
            const int after = int(below(11));
            std::snprintf(buf, sizeof buf, "%.*f", after,
                          std::ldexp(double(rng() >> 11), -53) * std::pow(10.0, double(below(11))));
            std::string text = buf;
            // Half of the numbers below one lose their leading zero, so 0.25 becomes .25; the next
            // line likewise turns some whole numbers such as 12 into "12.".
            if (after > 0 && text.compare(0, 2, "0.") == 0 && below(2)) text.erase(0, 1);
            if (after == 0 && below(2)) text += ".";
            std::snprintf(buf, sizeof buf, "%s%s", below(3) == 0 ? "-" : "", text.c_str());
            break;
        }
        default: // subnormal and near the smallest normal float
            // The values run from 2^-159 to 2^-110, across both the smallest subnormal, 2^-149,
            // and the smallest normal, 2^-126. Adding 1 keeps zero out.
            std::snprintf(buf, sizeof buf, "%.12g",
                          std::ldexp(double(below(1 << 20) + 1), -int(below(30)) - 130));
        }
        numbers.push_back(buf);
    }
    std::string text;
    // Each number becomes the x of its own vertex, so vertex k belongs to numbers[k]. The size
    // check below must stop the test on a mismatch, since the loop indexes both by k.
    for (const std::string& n : numbers)
        text += "v " + n + " 1 2\n";
    std::unique_ptr<Mesh> mesh = Mesh::fromText(text, "numbers.obj", nullptr);
    ASSERT_EQ(mesh->getVertices().size(), numbers.size());
    // Reporting stops after ten mismatches, so a broken reader does not flood the log with
    // thousands of lines.
    int wrong = 0;
    for (std::size_t k = 0; k < numbers.size() && wrong < 10; ++k) {
        const float expected = std::strtof(numbers[k].c_str(), nullptr);
        if (std::isinf(expected)) continue; // refused, read as 0 with a note
        if (bits(mesh->getVertices()[k].x()) != bits(expected)) {
            ++wrong;
            ADD_FAILURE() << numbers[k] << " read as " << mesh->getVertices()[k].x() << ", not "
                          << expected;
        }
    }
}

} // namespace
