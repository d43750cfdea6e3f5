#pragma once

// A bumpy closed surface of any size for benchmarks: an icosahedron with every face cut into
// n x n triangles, its points pushed onto a sphere and displaced along the radius by a few
// overlapping waves, like a coarse scan of a stone. 20 n^2 faces, 10 n^2 + 2 vertices, every
// edge shared by two faces.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

namespace meshgen {

struct Surface {
    std::vector<std::array<float, 3>> vertices;
    std::vector<std::array<int, 3>> faces; // 0-based
};

inline Surface bumpySphere(int n)
{
    const double p = (1 + std::sqrt(5.0)) / 2;
    const double corner[12][3] = {{-1, p, 0}, {1, p, 0}, {-1, -p, 0}, {1, -p, 0},
                                  {0, -1, p}, {0, 1, p}, {0, -1, -p}, {0, 1, -p},
                                  {p, 0, -1}, {p, 0, 1}, {-p, 0, -1}, {-p, 0, 1}};
    const int face[20][3] = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                             {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                             {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                             {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
    Surface s;
    s.vertices.reserve(10 * std::size_t(n) * n + 2);
    s.faces.reserve(20 * std::size_t(n) * n);

    // Points on shared edges are found again through their position on the unit sphere.
    std::unordered_map<std::uint64_t, int> seen;
    seen.reserve(12 * std::size_t(n) * n);
    auto point = [&](const double* a, const double* b, const double* c, int i, int j) {
        double x[3];
        for (int k = 0; k < 3; ++k)
            x[k] = (a[k] * (n - i - j) + b[k] * i + c[k] * j) / n;
        const double len = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
        for (double& v : x)
            v /= len;
        std::uint64_t key = 1469598103934665603ull;
        for (double v : x)
            key = (key ^ std::uint64_t(std::llround(v * 1e7) + (1ll << 40))) * 1099511628211ull;
        auto found = seen.find(key);
        if (found != seen.end()) return found->second;
        const double r =
            1 + 0.06 * std::sin(5 * x[0] + 1) * std::sin(4 * x[1] + 2) * std::sin(6 * x[2]) +
            0.02 * std::sin(17 * x[0] + 3 * x[2]) * std::sin(19 * x[1] + x[2]) +
            0.005 * std::sin(61 * x[1]) * std::sin(53 * x[0] + 47 * x[2]);
        s.vertices.push_back({float(x[0] * r), float(x[1] * r), float(x[2] * r)});
        const int index = int(s.vertices.size()) - 1;
        seen.emplace(key, index);
        return index;
    };
    for (const auto& f : face) {
        const double* a = corner[f[0]];
        const double* b = corner[f[1]];
        const double* c = corner[f[2]];
        std::vector<int> row(n + 1), next(n + 1);
        for (int j = 0; j <= n; ++j)
            row[j] = point(a, b, c, 0, j);
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j + i + 1 <= n; ++j)
                next[j] = point(a, b, c, i + 1, j);
            for (int j = 0; j + i < n; ++j) {
                s.faces.push_back({row[j], next[j], row[j + 1]});
                if (j + i + 1 < n) s.faces.push_back({row[j + 1], next[j], next[j + 1]});
            }
            row.swap(next);
        }
    }
    return s;
}

// A patch of ground as a range scanner would return it: an n x n grid of samples, each
// jittered by up to a third of a cell, with heights from a few octaves of waves and a sharp
// ridge, every cell cut into two triangles along a diagonal picked per cell. Rows come in
// scan order. Seen at a low angle, many faces are nearly edge-on. 2 n^2 faces.
inline Surface scannedRelief(int n)
{
    Surface s;
    s.vertices.reserve(std::size_t(n + 1) * (n + 1));
    s.faces.reserve(2 * std::size_t(n) * n);
    auto hash = [](std::uint32_t x) {
        x ^= x >> 16;
        x *= 0x7feb352du;
        x ^= x >> 15;
        x *= 0x846ca68bu;
        x ^= x >> 16;
        return x;
    };
    auto unit = [&](std::uint32_t x) { return double(hash(x) & 0xffffff) / double(0x1000000); };
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
            const std::uint32_t id = std::uint32_t(j) * std::uint32_t(n + 1) + std::uint32_t(i);
            const bool edge = i == 0 || j == 0 || i == n || j == n;
            const double x = (i + (edge ? 0 : (unit(2 * id) - 0.5) * 0.66)) / n * 2 - 1;
            const double y = (j + (edge ? 0 : (unit(2 * id + 1) - 0.5) * 0.66)) / n * 2 - 1;
            double h = 0.12 * std::sin(2.1 * x + 0.4) * std::cos(1.7 * y - 0.2);
            double amplitude = 0.05, frequency = 5;
            for (int octave = 0; octave < 5; ++octave) {
                h += amplitude * std::sin(frequency * x + octave) *
                     std::sin(frequency * 1.13 * y + 2 * octave);
                amplitude *= 0.5;
                frequency *= 2.03;
            }
            h += 0.15 * std::max(0.0, 0.3 - std::fabs(x + 0.4 * y - 0.1)); // a ridge
            s.vertices.push_back({float(x), float(h), float(y)});
        }
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const int a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
            if (hash(std::uint32_t(a) * 7u + 3u) & 1) {
                s.faces.push_back({a, c, b});
                s.faces.push_back({b, c, d});
            } else {
                s.faces.push_back({a, d, b});
                s.faces.push_back({a, c, d});
            }
        }
    return s;
}

// The surface as OBJ text: v lines, then f lines counting from 1.
inline std::string objText(const Surface& s)
{
    std::string out;
    out.reserve(s.vertices.size() * 34 + s.faces.size() * 24);
    char line[96];
    for (const auto& v : s.vertices) {
        const int len = std::snprintf(line, sizeof line, "v %.6f %.6f %.6f\n", v[0], v[1], v[2]);
        out.append(line, len);
    }
    for (const auto& f : s.faces) {
        const int len =
            std::snprintf(line, sizeof line, "f %d %d %d\n", f[0] + 1, f[1] + 1, f[2] + 1);
        out.append(line, len);
    }
    return out;
}

// The subdivision that gives about the asked number of faces.
inline int subdivisionFor(long faces)
{
    return std::max(1, int(std::lround(std::sqrt(faces / 20.0))));
}

} // namespace meshgen
