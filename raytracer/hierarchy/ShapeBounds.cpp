#include "ShapeBounds.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Matrix4f.h"
#include "Transform.h"

// The sphere's and the transform's bounds below are proven in ErrorBounds.cpp ("Where a
// shape's test can name a point"), beside the face bounds they build on.

namespace shapebounds {

namespace {

constexpr double kU = 1.0 / 16777216.0;

} // namespace

bool sphereReach(const Vector3f& center, float radius, const float o[3], double lo[3], double hi[3])
{
    double w2 = 0;
    for (int i = 0; i < 3; ++i) {
        const double w = double(o[i]) - double(center[i]);
        w2 += w * w;
    }
    return sphereReachWithin(center, radius, std::sqrt(w2) * (1 + 1e-9), lo, hi);
}

bool sphereReachWithin(const Vector3f& center, float radius, double within, double lo[3],
                       double hi[3])
{
    const double r = std::fabs(double(radius));
    if (!(r >= kSmallestRadius && r <= kCoordinateLimit)) return false;
    for (int i = 0; i < 3; ++i)
        if (!(std::fabs(center[i]) <= kCoordinateLimit)) return false;
    if (!(within >= 0 && within <= 4 * kCoordinateLimit)) return false;
    const double w = within;
    // |oc| <= (1 + u) |o - c|.
    const double l = w * (1 + 1e-6) + r;
    const double reach = std::sqrt(r * r + 48.0 * kU * l * l) * (1 + 1e-9) + 1.01 * kU * w + 1e-300;
    for (int i = 0; i < 3; ++i) {
        lo[i] = double(center[i]) - reach;
        hi[i] = double(center[i]) + reach;
    }
    return true;
}

namespace {

// The exact inverse of a 3 x 3 matrix of floats, in double (off by far less than 1e-9
// relative for the matrices transformUsable admits).
bool inverse3(const double a[3][3], double out[3][3])
{
    const double c00 = a[1][1] * a[2][2] - a[1][2] * a[2][1];
    const double c01 = a[1][2] * a[2][0] - a[1][0] * a[2][2];
    const double c02 = a[1][0] * a[2][1] - a[1][1] * a[2][0];
    const double det = a[0][0] * c00 + a[0][1] * c01 + a[0][2] * c02;
    if (!(std::fabs(det) > 0) || !std::isfinite(det)) return false;
    out[0][0] = c00 / det;
    out[1][0] = c01 / det;
    out[2][0] = c02 / det;
    out[0][1] = (a[0][2] * a[2][1] - a[0][1] * a[2][2]) / det;
    out[1][1] = (a[0][0] * a[2][2] - a[0][2] * a[2][0]) / det;
    out[2][1] = (a[0][1] * a[2][0] - a[0][0] * a[2][1]) / det;
    out[0][2] = (a[0][1] * a[1][2] - a[0][2] * a[1][1]) / det;
    out[1][2] = (a[0][2] * a[1][0] - a[0][0] * a[1][2]) / det;
    out[2][2] = (a[0][0] * a[1][1] - a[0][1] * a[1][0]) / det;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (!std::isfinite(out[i][j])) return false;
    return true;
}

struct Linear {
    double a[3][3], inv[3][3], m[3];
    double a_inf, inv_inf, inv_f;
};

bool linearOf(const Transform& t, Linear& l)
{
    const Matrix4f& mi = t.getInverse();
    double f2 = 0;
    l.a_inf = 0;
    for (int i = 0; i < 3; ++i) {
        double row = 0;
        for (int j = 0; j < 3; ++j) {
            l.a[i][j] = mi(i, j);
            if (!std::isfinite(l.a[i][j])) return false;
            row += std::fabs(l.a[i][j]);
        }
        l.m[i] = mi(i, 3);
        if (!(std::fabs(l.m[i]) <= kCoordinateLimit)) return false;
        l.a_inf = std::max(l.a_inf, row);
    }
    if (!inverse3(l.a, l.inv)) return false;
    l.inv_inf = 0;
    for (int i = 0; i < 3; ++i) {
        double row = 0;
        for (int j = 0; j < 3; ++j) {
            row += std::fabs(l.inv[i][j]);
            f2 += l.inv[i][j] * l.inv[i][j];
        }
        l.inv_inf = std::max(l.inv_inf, row);
    }
    l.inv_inf *= 1 + 1e-9;
    l.inv_f = std::sqrt(f2) * (1 + 1e-9);
    return true;
}

// The box lo..hi of object space carried to the world (the exact affine image under the
// inverse, in double, with a relative slack of 1e-9 for its rounding) and widened by pad;
// false when a bound is not finite.
bool imageOf(const Linear& l, double pad, double lo[3], double hi[3])
{
    double c[3], h[3];
    for (int j = 0; j < 3; ++j) {
        c[j] = 0.5 * lo[j] + 0.5 * hi[j] - l.m[j];
        h[j] = 0.5 * hi[j] - 0.5 * lo[j];
    }
    for (int k = 0; k < 3; ++k) {
        double centre = 0, half = 0, size = 0;
        for (int j = 0; j < 3; ++j) {
            centre += l.inv[k][j] * c[j];
            half += std::fabs(l.inv[k][j]) * h[j];
            size += std::fabs(l.inv[k][j]) * (std::fabs(c[j]) + h[j] + std::fabs(l.m[j]) +
                                              std::fabs(lo[j]) + std::fabs(hi[j]));
        }
        const double slack = 1e-9 * (size + std::fabs(centre) + half) + 1e-300;
        lo[k] = centre - half - pad - slack;
        hi[k] = centre + half + pad + slack;
        if (!std::isfinite(lo[k]) || !std::isfinite(hi[k])) return false;
    }
    return true;
}

} // namespace

bool transformUsable(const Transform& t, double& stretch, double& shrink)
{
    Linear l;
    if (!linearOf(t, l)) return false;
    double f2 = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            f2 += l.a[i][j] * l.a[i][j];
    stretch = std::sqrt(f2) * (1 + 1e-9);
    shrink = l.inv_f;
    return stretch <= 1024.0 && shrink <= 1024.0 && l.a_inf * l.inv_f <= 65536.0;
}

bool reachToWorld(const Transform& t, const float o[3], const float o_obj[3], double lo[3],
                  double hi[3])
{
    Linear l;
    if (!linearOf(t, l)) return false;
    const double g4 = 4.01 * kU;
    // The farthest corner of the child's box from o_obj.
    double q2 = 0;
    for (int i = 0; i < 3; ++i) {
        if (!(lo[i] <= hi[i]) || !std::isfinite(lo[i]) || !std::isfinite(hi[i])) return false;
        const double x = std::max(std::fabs(lo[i] - o_obj[i]), std::fabs(hi[i] - o_obj[i]));
        q2 += x * x;
    }
    const double q_in = std::sqrt(q2) * (1 + 1e-9);
    const Matrix4f& mi = t.getInverse();
    double e_o = 0;
    for (int k = 0; k < 3; ++k) {
        double row = std::fabs(double(mi(k, 3)));
        for (int j = 0; j < 3; ++j)
            row += std::fabs(double(mi(k, j))) * std::fabs(double(o[j]));
        e_o = std::max(e_o, row);
    }
    const double kappa = std::sqrt(3.0) * g4 * l.a_inf * l.inv_f;
    if (!(kappa < 0.5)) return false;
    const double travel = l.inv_f * q_in / (1 - kappa); // bounds |t| |d|
    const double e = g4 * e_o * (1 + 1e-9) + g4 * l.a_inf * travel * (1 + 1e-9);
    const double pad = l.inv_inf * e * (1 + 1e-9);

    return imageOf(l, pad, lo, hi);
}

bool growingToWorld(const Transform& t, double o_bound, double lo[3], double hi[3], double& slope,
                    double& base, double& stretch, double& lift)
{
    Linear l;
    if (!linearOf(t, l)) return false;
    const double g4 = 4.01 * kU;
    for (int i = 0; i < 3; ++i)
        if (!(lo[i] <= hi[i]) || !std::isfinite(lo[i]) || !std::isfinite(hi[i])) return false;
    // E_o bounds every sum_j |Mi_kj| |(o, 1)_j|, and |e_o|_2 <= sqrt(3) g4 E_o.
    double e_o = 0, f2 = 0;
    for (int k = 0; k < 3; ++k) {
        double row = std::fabs(l.m[k]);
        for (int j = 0; j < 3; ++j) {
            row += std::fabs(l.a[k][j]) * o_bound;
            f2 += l.a[k][j] * l.a[k][j];
        }
        e_o = std::max(e_o, row);
    }
    e_o *= 1 + 1e-9;
    // Carried origins stay within the coordinate limit.
    if (!(e_o <= kCoordinateLimit / 2)) return false;
    stretch = std::sqrt(f2) * (1 + 1e-9);
    lift = std::sqrt(3.0) * g4 * e_o * (1 + 1e-9);
    const double kappa = std::sqrt(3.0) * g4 * l.a_inf * l.inv_f;
    if (!(kappa < 0.5)) return false;
    const double r = g4 * l.a_inf * l.inv_f / (1 - kappa) * (1 + 1e-9);
    // F_obj <= stretch F + lift; p = slope F_obj + base; |t| |d| <= inv_f (F_obj + sqrt(3) p) /
    // (1 - kappa); the world pad inv_inf (p + g4 E_o + g4 a_inf |t| |d|).
    const double s3 = std::sqrt(3.0);
    const double p1 = slope * stretch, p0 = slope * lift + base;
    slope = l.inv_inf * (p1 * (1 + s3 * r) + r * stretch) * (1 + 1e-9);
    base = l.inv_inf * (p0 * (1 + s3 * r) + g4 * e_o + r * lift) * (1 + 1e-9);
    if (!std::isfinite(slope) || !std::isfinite(base)) return false;

    return imageOf(l, 0, lo, hi);
}

} // namespace shapebounds
