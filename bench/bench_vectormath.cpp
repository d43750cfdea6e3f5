/*
 * Times matrix inversion, a matrix-vector product and quaternion slerp on inputs built before the
 * timed loops start. The builders draw from fixed seeds, so repeated runs work on the same
 * numbers, and they shift some components away from zero before use. Each loop hands its result to
 * DoNotOptimize, without which the work could be dropped as unused.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "Matrix3f.h"
#include "Matrix4f.h"
#include "Quat4f.h"
#include "Vector4f.h"

namespace {

// A rotating pool of inputs, so the compiler cannot fold the work away.
constexpr int kPool = 256;

std::vector<float> randomFloats(int count, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1, 1);
    std::vector<float> v(count);
    for (float& x : v) {
        x = d(rng);
    }
    return v;
}

std::vector<Matrix3f> matrices3()
{
    std::vector<float> r = randomFloats(9 * kPool, 1);
    std::vector<Matrix3f> out;
    for (int n = 0; n < kPool; ++n) {
        const float* e = &r[9 * n];
        // Adding 3 puts the diagonal in about 2 to 4, while the other two entries of a row add up
        // to at most 2 in size, which keeps the matrices away from singular ones.
        out.emplace_back(e[0] + 3, e[1], e[2], e[3], e[4] + 3, e[5], e[6], e[7], e[8] + 3);
    }
    return out;
}

std::vector<Matrix4f> matrices4()
{
    std::vector<float> r = randomFloats(16 * kPool, 2);
    std::vector<Matrix4f> out(kPool);
    for (int n = 0; n < kPool; ++n) {
        for (int k = 0; k < 16; ++k) {
            // Of 0 to 15, the multiples of 5 are 0, 5, 10 and 15: the diagonal, whether storage
            // runs by rows or by columns.
            static_cast<float*>(out[n])[k] = r[16 * n + k] + (k % 5 == 0 ? 3.0f : 0.0f);
        }
    }
    return out;
}

std::vector<Quat4f> unitQuats(unsigned seed)
{
    std::vector<float> r = randomFloats(4 * kPool, seed);
    std::vector<Quat4f> out;
    for (int n = 0; n < kPool; ++n) {
        // The first component ends up between 0.5 and 2.5, so the length is at least 0.5 and
        // normalizing cannot divide by zero.
        out.push_back(
            Quat4f(r[4 * n] + 1.5f, r[4 * n + 1], r[4 * n + 2], r[4 * n + 3]).normalized());
    }
    return out;
}

void BM_Matrix3fInverse(benchmark::State& state)
{
    std::vector<Matrix3f> ms = matrices3();
    int i = 0;
    for (auto _ : state) {
        // The mask wraps the counter only because kPool is a power of two: 255 is followed by 256
        // & 255 = 0.
        Matrix3f inv = ms[i++ & (kPool - 1)].inverse();
        benchmark::DoNotOptimize(inv);
    }
}
BENCHMARK(BM_Matrix3fInverse);

void BM_Matrix4fInverse(benchmark::State& state)
{
    std::vector<Matrix4f> ms = matrices4();
    int i = 0;
    for (auto _ : state) {
        Matrix4f inv = ms[i++ & (kPool - 1)].inverse();
        benchmark::DoNotOptimize(inv);
    }
}
BENCHMARK(BM_Matrix4fInverse);

void BM_Matrix4fTimesVector4f(benchmark::State& state)
{
    std::vector<Matrix4f> ms = matrices4();
    std::vector<float> r = randomFloats(4 * kPool, 3);
    int i = 0;
    for (auto _ : state) {
        int k = i++ & (kPool - 1);
        // Vector k starts at float 4k, so the last one, k = 255, takes floats 1020 to 1023 of the
        // 1024.
        Vector4f v = ms[k] * Vector4f(&r[4 * k]);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_Matrix4fTimesVector4f);

void BM_Quat4fSlerp(benchmark::State& state)
{
    std::vector<Quat4f> a = unitQuats(4);
    std::vector<Quat4f> b = unitQuats(5);
    int i = 0;
    for (auto _ : state) {
        int k = i++ & (kPool - 1);
        Quat4f q = Quat4f::slerp(a[k], b[k], 0.3f, true);
        benchmark::DoNotOptimize(q);
    }
}
BENCHMARK(BM_Quat4fSlerp);

} // namespace
