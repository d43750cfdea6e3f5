#pragma once

#include "Vector3f.h"

class Transform;

// Boxes that hold every point a shape's own test can name for a ray from a given origin:
// whatever the direction d (within the ranges SceneBVH::covers admits), a t the test accepts
// names a point o + t d (in real arithmetic) inside the box. Why each bound holds is written
// out in ErrorBounds.cpp; faces and single triangles use MeshBVH::faceReach.
namespace shapebounds {

// Numbers the bounds are proven for.
constexpr double kCoordinateLimit = 1099511627776.0;   // 2^40
constexpr double kSmallestRadius = 1.0 / 1073741824.0; // 2^-30

// The sphere test's reach from origin o: false outside the proven ranges.
bool sphereReach(const Vector3f& center, float radius, const float o[3], double lo[3],
                 double hi[3]);

// The same for every origin o with |o - c| <= within: the bound grows with |o - c|, so
// the farthest origin's box holds every nearer one's.
bool sphereReachWithin(const Vector3f& center, float radius, double within, double lo[3],
                       double hi[3]);

// A transform's part: whether its matrices lie in the proven ranges (largest and least
// stretch within 2^-10 .. 2^10 through the linear part of the inverse), with the factor
// by which it may lengthen or shorten a direction carried into object space.
bool transformUsable(const Transform& t, double& stretch, double& shrink);

// Given the box [lo, hi] that holds every point o_obj + t d_obj the child can name, with
// o_obj the transform's own image of the world origin o, the world box that holds every
// point o + t d. False when the box is not finite.
bool reachToWorld(const Transform& t, const float o[3], const float o_obj[3], double lo[3],
                  double hi[3]);

// The same for every world origin o with each |o_j| at most o_bound, when the child's box
// grows with the origin's distance: given that every point the child names lies within [lo, hi]
// widened by slope * F_obj + base in every coordinate, F_obj the distance from o_obj to the
// farthest corner of [lo, hi], the world box (in lo, hi) and the slope and base (replaced)
// such that every world point lies within it widened by slope * F + base, F the distance from
// o to its farthest corner. Also stretch, which bounds F_obj <= stretch * F + lift, and lift.
// False when the numbers leave the proven ranges.
bool growingToWorld(const Transform& t, double o_bound, double lo[3], double hi[3], double& slope,
                    double& base, double& stretch, double& lift);

} // namespace shapebounds
