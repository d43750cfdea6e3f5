#include "ShapeBounds.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Matrix4f.h"
#include "Transform.h"

// Where a shape's test can name a point
// =====================================
//
// The scene hierarchy skips an object only when the object's own test is certain to reject
// the ray, or to accept only a t no nearer than the best hit so far. For that it needs, per
// ray origin o, a box that holds the point Y = o + t d (real arithmetic on the float t) for
// every t the test can accept, whatever the direction. Then the plain slab test on that box,
// widened by its own rounding, never rejects a t the test could accept (as in MeshBVH.cpp,
// step (5)). u = 2^-24, gamma_n = n u / (1 - n u); D = |d|.
//
// Faces and single triangles. The triangle test is the mesh face test; MeshBVH.cpp steps (2)
// and (3) give, for a face with corners a, b, c and an origin o with Q >= |a - o| (1 + u),
// a least |d^ . n^| for every accepting ray and from it the pad by which the face's box must
// grow. MeshBVH::faceReach applies them to one face, MeshBVH::reachFrom to a whole mesh by
// its cones (step (4)); faces without a finite pad (origin nearly in the face's plane) have
// no box from that origin and are tested for every ray from it.
//
// Spheres. The test forms, in float, oc = fl(o - c), a = fl(d . d), b = 2 fl(d . oc),
// cc = fl(fl(oc . oc) - fl(r r)), disc = fl(fl(b b) - fl(fl(4 a) cc)), s = fl(sqrt(disc)),
// and t = fl_float(fl_double(fl(-b -+ s) / (2 a))). Write o' = c + oc (|o' - o| <= u |o - c|
// per coordinate), beta = d . oc, alpha = D^2, gam = |oc|^2 - r^2, L = |oc| + |r|, and h the
// distance from c to the line o' + t d. Then
//   |fl(d . oc) - beta| <= gamma_3 D |oc|,   a = alpha (1 + th), |th| <= gamma_3,
//   |cc - gam| <= 4.01 u (|oc|^2 + r^2),
// and with the exact Delta = b^2 - 4 alpha gam = 4 D^2 (r^2 - h^2) (on the float oc):
//   |disc - Delta| <= (24.01 + 28.1 + 8.01 + 8.02) u D^2 (|oc|^2 + r^2) <= 68.2 u D^2 L^2
// (the square of b, the product 4 a cc against 4 alpha gam, and the two roundings of the
// last subtraction). A hit needs disc >= 0 (a NaN disc makes a NaN t, never chosen), so
// h^2 <= r^2 + 17.05 u L^2, and s <= 2 D rho (1 + u) with rho^2 = r^2 - h^2 + 17.05 u L^2.
// With t* = -beta / alpha (the foot of the perpendicular from c), the quotient's roundings
// (float numerator, double quotient, float result: |eps| <= 2.02 u) and a's error give
//   D |t - t*| <= rho (1 + 6.1 u) + 8.1 u |oc|,
// so |o' + t d - c|^2 = h^2 + D^2 (t - t*)^2 <= r^2 + 45.7 u L^2. Hence every coordinate of
// Y lies within sqrt(r^2 + 48 u L^2) + 1.01 u |o - c| of the centre's.
// Underflow adds at most 2^-150 per operation; for radii from 2^-30 and D from 2^-20 it is
// far below the margins (u D^2 L^2 >= 2^-124), and no intermediate overflows for coordinates
// and radii up to 2^40 and D up to 2^20. Spheres outside those ranges are tested always.
//
// Transforms. The ray reaches the child as o_obj = fl(Mi (o, 1)), d_obj = fl(Mi (d, 0))
// with Mi the stored (float) inverse, A its linear part and m its translation: each
// coordinate is a sum of four products, so o_obj = A o + m + e_o and d_obj = A d + e_d with
// |e_o,k| <= gamma_4 sum_j |Mi_kj| |(o, 1)_j| and |e_d,k| <= gamma_4 ||A||_inf |d|_inf.
// The child's t names Y_obj = o_obj + t d_obj = A Y + m + e_o + t e_d, so
//   Y = A^-1 (Y_obj - m) - A^-1 (e_o + t e_d).
// If Y_obj lies in the child's box B, the first term lies in the exact affine image of B
// (computed in double; the inverse of a matrix of condition below 2^16 is off by far less
// than the 1e-9 relative slack added). For the second, t d = A^-1 (t d_obj - t e_d) gives
//   |t| |d| <= ||A^-1||_2 |Y_obj - o_obj| / (1 - sqrt(3) gamma_4 ||A||_inf ||A^-1||_2),
// and |Y_obj - o_obj| is at most the distance Q_in from o_obj to B's farthest corner; the
// Frobenius norm bounds ||.||_2. So the world box is that image widened by
//   ||A^-1||_inf (gamma_4 max_k sum_j |Mi_kj| |(o, 1)_j| + gamma_4 ||A||_inf |t| |d|).
// Transforms whose linear part stretches or shrinks by more than 2^10 (or whose chain does)
// are tested always, so that carried directions stay within the children's ranges.

namespace shapebounds {

namespace {

constexpr double kU = 1.0 / 16777216.0;

} // namespace

bool sphereReach(const Vector3f& center, float radius, const float o[3], double lo[3], double hi[3])
{
    const double r = std::fabs(double(radius));
    if (!(r >= kSmallestRadius && r <= kCoordinateLimit)) return false;
    double w2 = 0;
    for (int i = 0; i < 3; ++i) {
        if (!(std::fabs(center[i]) <= kCoordinateLimit)) return false;
        const double w = double(o[i]) - double(center[i]);
        w2 += w * w;
    }
    const double w = std::sqrt(w2) * (1 + 1e-9);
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

} // namespace shapebounds
