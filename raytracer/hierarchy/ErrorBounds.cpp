// The error bounds of the hierarchies, and why they never skip a hit
// ===================================================================
//
// One text for the whole argument: first the mesh's faces (steps (1) to (12)), then the
// other shapes built on them, then why the scene hierarchy's order of testing does not
// matter; steps (13) and (14) close it. The code that applies each bound is named where it is used:
// faceCosines, padFor, faceReach and reachFrom below, the views in MeshViews.cpp, the traversal in
// MeshTraversal.cpp, the shapes in ShapeBounds.cpp, the scene in SceneBVH.cpp.
//
// Why a box may be skipped
// ========================
//
// Notation. For a face with corners a, b, c and a ray (o, d), the triangle test forms, in
// float, e1 = fl(a - b), e2 = fl(a - c), q = fl(a - o), the nine cofactors of the matrix
// M = [e1 e2 d], det = fl(row 0 . cofactors), r = fl(1 / det) and (beta, gamma, t) =
// fl(fl(cofactor * r) * q) summed. Below, Delta = det[e1 e2 d] = n . d with n = e1 x e2,
// and N_b, N_g, N_t are the exact Cramer numerators of the system M x = q, all in real
// arithmetic on those float inputs. D = |d|, u = 2^-24, |x|_1 is the 1-norm, l1 the larger of
// |e1|_1 and |e2|_1, P(x, y, z) the sum of the six products of absolute components (the
// permanent). Standard rounding analysis (each operation adds a relative error of at most u;
// no fused operations, no reordering) gives, with P(x, y, d) <= D |x|_1 |y|_1:
//
//   det  = Delta + E_D,            |E_D| <= 6u P(e1, e2, d)
//   beta = r (N_b + E_b),          |E_b| <= 7u P(q, e2, d)
//   gamma = r (N_g + E_g),         |E_g| <= 7u P(e1, q, d)
//   t    = r (N_t + E_t),          |E_t| <= 7u P(e1, e2, q),     r = (1 + eps) / det.
//
// (1) Acceptance needs beta, gamma >= 0 and fl(beta + gamma) <= 1. With s the sign of det,
//     s N_b >= -E_b, s N_g >= -E_g and s (Delta - N_b - N_g) >= -(E_D + 3u|det| + E_b + E_g).
//     As the three numerators sum to Delta, each of |N_b|, |N_g| is at most |Delta| + S with
//     S = E_D (1 + 3u) + 3u |Delta| + 2 E_b + 2 E_g.
// (2) Cramer's rule gives N_t d = Delta q - N_b e1 - N_g e2, and |N_t| = H |n| where H is the
//     distance from o' = a - q to the face's plane. Hence every accepted ray has
//         |d^ . n^| = |Delta| / (D |n|) >= (H - 2u (6.01 l1 + 48.5 Q) / g) / (Q + 2.01 l1)
//     with Q >= |q| and g = |n| / l1^2. So a ray nearly parallel to a face is rejected for
//     certain unless its origin lies nearly in the face's plane: the ill-conditioned solve
//     only accepts when origin and direction both nearly lie in that plane.
// (3) If an accepted ray has |d^ . n^| >= c, write x = c g. Then Y = o + t d (the point the
//     accepted t names) lies within
//         pad = Q (u + 37.4u / x) / (1 - 6u / x) + 1.01u Q + 3.01u l1
//     of the face's bounding box in every coordinate: Y = a - beta e1 - gamma e2 + R with
//     R = (r Delta - 1) q + r (E_b e1 + E_g e2 + E_t d), the point a - beta e1 - gamma e2 lies
//     in the face (up to 3u l1) and |R| is bounded by the first term; o' differs from o by
//     at most u Q.
// (4) A node stores a cone holding its faces' unit normals (axis A, spread s >= |n^ - A|),
//     the range of A . a over its faces' first corners, the least g and the largest l1. For a
//     ray, |d^ . n^| lies within |d^ . A| -+ s, and H >= dist(A . o, range) - s Q - u Q. If
//     |d^ . A| + s is below the bound of (2), no face of the node can accept the ray. Else
//     every accepting face has |d^ . n^| >= c* = max(|d^ . A| - s, bound of (2)), and the
//     node's box widened by pad of (3) (at x = c* g_min, plus the slab test's own rounding,
//     5u (max |coordinate| + |o|_inf) holds every point Y an accepting face can name.
// (5) The traversal skips a node only when that widened box's t interval misses
//     [tmin, best] with best the current hit's t: t < tmin is rejected by the test, and a
//     t > best cannot win (a t equal to best can, for a later face, so the comparison is
//     strict). The face test itself then applies the loop's order: the loop leaves the hit
//     of the nearest accepted t, among equal t the last in the file (a later face at the
//     same t passes t <= h.t, an earlier one was already overwritten). Testing faces in any
//     order gives the same result when a face replaces the current winner only with a
//     smaller t, or with an equal t and a larger index. The test is run with h.t = best for
//     a later face and with the float just below best for an earlier one.
//
// (6) The same numerators bound |d^ . n^| from above: the ray meets the face's plane at
//     Z = a - beta* e1 - gamma* e2 (exact barycentrics, each at least -eps with eps from (1)),
//     so |Z - o'| >= |a - o'| - 2 l1 (1 + sum eps), and |d^ . n^| = H / |Z - o'| gives
//         |d^ . n^| <= (H + 2u (6.02 l1 + 48.5 Q) / g) / (|a - o'| - 2.0001 l1)
//     once the sign of det is certain (|d^ . n^| g > 6u by (2)). A ray for which it is not
//     has |Delta| <= |E_D| <= 6u D l1^2, that is |d^ . n^| <= 6u / g; so every accepting ray
//     has |d^ . n^| at most the larger of the two bounds, whatever the least bound of (2).
// (7) Rays of a render share their origin, so per origin (a "view") the bounds of (2) and
//     (6) are computed face by face and gathered per node, and the node boxes are widened
//     once by the pad of (3) at the node's least cosine and own Q (step (11)): the traversal
//     is then a plain slab test on the widened boxes (four at a time: a four-way node's slots
//     are binary nodes a level or two down; boxes it does not test only skip less). Faces seen
//     nearly edge-on from the origin (least x below kEdgeOn, or kManyEdgeOn in the view of one
//     of many origins: any such threshold will do) would widen every box above them;
//     they are left out of those bounds and tested apart, skipped only when |d^ . n^| falls outside
//     their band of (2) and (6). The view of one of many origins (copies of a mesh under
//     transforms) keeps only each slot's pad p and widens the plain box as a ray meets it, in
//     float: fl(lo - p) is at most lo - p + u (M + p), M the largest |coordinate| of any box (and
//     2^-150 below the normal range), so the pad stored is p' >= (p + u M + 1e-38) (1 + 4u), which
//     makes fl(lo - p') <= lo - p and fl(hi + p') >= hi + p: the boxes met still hold the widened
//     ones. Such a view keeps, instead of p', a byte naming a float of a table of its own at
//     least p' (the least of them, rising by steps of 2^(1/16), rounded up, or infinity): a
//     larger pad only widens the box further, and both roundings above stay in the same
//     direction.
// (8) An edge-on face whose own bound c of (2) gives a finite pad of (3) names, when it
//     accepts, a point Y = o + t d inside its box widened by that pad (and by u l1, as the
//     view only knows b and c through the rounded e1, e2). If o lies outside that box, Y != o,
//     so t != 0, and for tmin >= 0 then t > 0: d points from o into the box. Such faces are
//     filed by the directions into their box (ratioRect: on each face of the cube, the
//     rectangle of ratios of those directions, in double well inside a 1e-6 margin, against
//     a float lookup of d off by less than 3u) and a ray with tmin >= 0 tests only the faces
//     filed under its own direction. Every ray looks up one cell on each level, the one
//     holding its direction, so a face may be filed on any one level of each face of the
//     cube, under every cell of it that meets the rectangle (and the band, by (9)): this
//     misses none. Rays with tmin < 0 (or NaN) test them all; faces without a finite pad, or
//     whose box holds o, are tested by every ray, unless their band of (2) and (6) is thin
//     (most below 0.25): those are filed the same way, for rays with tmin >= 0, with the
//     whole face of the cube for a rectangle and no bound on the distance.
//     With tmin >= 0 an accepted t <= best also names a point at most best |d| from o, so a
//     filed face whose box lies farther than that is skipped (a cell lists its faces nearest
//     first, so the rest of the cell goes with the first such packet: best only decreases);
//     the faces seen edge-on are tested after the hierarchy, when best is smallest.
// (9) A face is filed only under the cells whose rays can meet its band of (2) and (6) (the
//     cells of one level are found from the coarsest level down: a cell's widened rectangle
//     holds those of the four cells below it, so the interval below bounds theirs too). A ray
//     that looks up cell (i, j) of n per side on the cube face of axis m has |d_m| the largest
//     component, and its ratios x = d_a / d_m, y = d_b / d_m (a < b the other two axes) lie
//     in [-1 + 2i/n, -1 + 2(i+1)/n] x [-1 + 2j/n, -1 + 2(j+1)/n] widened by 2e-6 (the float
//     ratio is off by at most u relative, its cell index by far less than 1e-6; as in (8)).
//     Then d^ = +-(e_m + x e_a + y e_b) / sqrt(1 + x^2 + y^2), so |d^ . n^| lies between
//     |N|_lo / sqrt(1 + max x^2 + max y^2) and |N|_hi / sqrt(1 + min x^2 + min y^2), where
//     N = n_m + x n_a + y n_b is linear and so ranges between its values at the rectangle's
//     corners. When that interval misses [least - 1e-9, most + 1e-9] no ray of the cell is
//     accepted by the face, and leaving it out of the cell changes no answer (the double
//     arithmetic on these few numbers below 4 errs by less than 1e-14; the normal used is the
//     same double unit normal the band was computed for, off from n^ by less than 1e-15).
// (10) Rays of one origin answered together (the rays of a tile of pixels) decide a box, or
//     a band of edge-on faces, for all of them at once where bounds on the group allow it.
//     Every such ray has the same o, bit for bit, so on a bound b of axis i its slab
//     parameter is fl(x inv) with the same x = fl(b - o_i) for all; the exact x inv is
//     monotone in inv (rising for x >= 0, falling for x <= 0) and rounding is monotone (to
//     infinity as well), so for inverses in [inv_lo, inv_hi] the parameter lies between
//     fl(x inv_lo) and fl(x inv_hi). Where the rays' components of d share their sign on axis i
//     (so all take the same bound as the near one) and every inverse is finite, these bound
//     every ray's near and far parameters on that axis; a NaN x makes them NaN for every ray
//     and bound alike, no limit in either. An axis where the signs differ or an inverse is
//     infinite bounds nothing. The entry tn is the largest near parameter and the exit tf the
//     least far one, so tn >= TN_lo and tf <= TF_hi (the same operations on the lower and upper
//     bounds), and with every axis bounded also tn <= TN_hi and tf >= TF_lo. If TN_lo > TF_hi,
//     TF_hi < tmin or TN_lo > every ray's best, each ray's own slab test misses the box over
//     [tmin, best] and it is skipped for all, as each would skip it alone; if TN_hi <= TF_lo,
//     TF_lo >= tmin and TN_hi <= every ray's best, each ray's own test meets it and all enter;
//     else each ray takes its own test. An edge-on band's check forms c = fl(fl(fl(d_0 n_0) +
//     fl(d_1 n_1)) + fl(d_2 n_2)) from the ray's float unit direction d: each product is
//     monotone in d_i and each sum in either operand, so the same operations on the least and
//     largest product per axis bound every ray's c, and a lane whose bound and its negation
//     both miss [lo, hi] (written as rejections: a NaN rejects nothing), or whose box the slab
//     bounds show missed, or whose near distance lies beyond every ray's reach, is missed by
//     every ray. A best (or reach) taken earlier is no smaller than the ray's current one, so
//     it bounds it still. Only which faces are tested changes, never how a tested face is
//     decided, and the order of the tests does not matter (step (5)).
// (11) Steps (2), (3) and (6) hold for any Q >= |q|, and |q| = |fl(a - o)| <= (1 + u) |a - o|.
//     So a view takes each face's own Q = |a - o| (1 + 1e-6) (in double, far above its
//     rounding), not the distance to the mesh's farthest corner: a face at a third of that
//     distance gets a least cosine about three times larger, and with it a pad nine times
//     smaller (the pad goes as Q / x). A node's box is widened for its own Q, the distance
//     from o to the box's farthest corner (raised the same way), which is at least |a - o|
//     for every face below it, as their corners lie in the box: the pad of (3) grows with Q
//     and shrinks with x, so the pad at the node's Q and its faces' least x is at least each
//     of its faces' own, and the widened box holds every point they can name. That least x is
//     the least of the faces' own x = c g (each face's least cosine times its own g), which
//     can be far above the node's least cosine times its least g, taken from different faces.
// (12) For filing by direction (step (8)) only the direction of d counts, and the error along
//     d does not change it. Let t* = N_t / Delta, so that Z = o' + t* d is the ray's exact
//     meeting point with the face's plane, and beta* = N_b / Delta, gamma* = N_g / Delta its
//     exact barycentrics: Z = a - beta* e1 - gamma* e2. As beta = r (N_b + E_b) = r Delta beta* +
//     r E_b, beta* - beta = ((1 - r Delta) beta - r E_b) / (r Delta), and likewise for gamma.
//     An accepted ray has 0 <= beta, gamma <= 1 + 1.01u; |r Delta - 1| <= eta = (u + 6u / x) /
//     (1 - 6u / x) (det = Delta + E_D, |E_D| <= 6u |Delta| / x, with x = c g as in (3)); and
//     |r E_b| |e1| <= 7u (1 + u) P(q, e2, d) l1 / (|Delta| (1 - 6u / x)) <= 12.13u (1 + u) Q /
//     (x (1 - 6u / x)), as P(q, e2, d) <= |q|_1 |e2|_1 |d|_inf <= sqrt(3) Q l1 D and |Delta| =
//     D l1^2 x; the same for gamma. So Z lies within
//         (2.0001 eta l1 + 24.25u (1 + u) Q / (x (1 - 6u / x))) / (1 - eta)
//     of P = a - beta e1 - gamma e2, which lies in the face up to 3.01u l1 as in (3), and
//     o + t* d = Z + (o - o') within 1.01u Q more: the face's box widened by these (raised by
//     1% as in (3); directionPadFor) holds it. The along-d part of (3)'s pad, r E_t d and the
//     part of (r Delta - 1) q along d, is gone: about 0.65 of that pad is left. If o lies outside
//     both this box and the box of (8), an accepted t >= 0 is > 0 as in (8), and t* > 0 too:
//     else o = o + 0 d would lie on the segment from o + t* d to Y = o + t d, inside the larger
//     of the two boxes (they are nested). So d points from o into this box, and such a face is
//     filed by the directions into it (ratioRect, with the margins of (8) and the band of
//     (9)); the box of (8) still bounds Y for the face's own slab test and its near distance.
//
// The bounds assume no intermediate of the test overflows, and that underflow contributes
// at most an absolute 2^-150 per operation, which the 1% margin on every bound absorbs for
// the number ranges covers() admits (coordinates up to 2^40, edges from 2^-30, direction
// lengths within 2^-20 .. 2^20 with each component 0 or at least 2^-40 of the length).
// Faces whose e1 or e2 is zero, or with e1 == e2, give det = 0 exactly and are never hit;
// they are left out. Faces thinner than g = 1e-3 would make the bounds useless and are tested
// for every ray. Each packet test below runs the triangle test's own solve (TriangleSolve.h)
// on four faces at once (IEEE operations give the same bits lane by lane), so it rejects
// exactly what the test rejects; the faces it passes go to the test itself.
//
// Where a shape's test can name a point
// =====================================
//
// The scene hierarchy skips an object only when the object's own test is certain to reject
// the ray, or to accept only a t no nearer than the best hit so far. For that it needs, per
// ray origin o, a box that holds the point Y = o + t d (real arithmetic on the float t) for
// every t the test can accept, whatever the direction. Then the plain slab test on that box,
// widened by its own rounding, never rejects a t the test could accept (as in step (5)
// above). u = 2^-24, gamma_n = n u / (1 - n u); D = |d|.
//
// Faces and single triangles. The triangle test is the mesh face test; steps (2) and (3)
// above give, for a face with corners a, b, c and an origin o with Q >= |a - o| (1 + u),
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
//
// Faces seen edge-on from the scene's origins. A mesh's box from an origin (reachFrom) needs
// to hold only what the faces it does not leave out can name. Besides the faces without a
// finite pad it leaves out, when asked, those whose pad is above an eighth of the mesh's
// diagonal (seen nearly edge-on: one such face would widen the box of its whole copy many
// times over, and every ray passing near the copy would enter it): the node pads of step (4)
// above that limit are not taken, the nodes are opened instead. Each face left out this way is
// carried out to the world as a single triangle is (faceReach, then the transforms) and filed
// as steps (8) and (9) file a mesh's edge-on faces: by the directions from the origin into
// that box (if the origin lies outside it, an accepted t is not 0, and for tmin >= 0 it is
// positive, so d points into the box) and by its band of |d^ . m|, the bound of (6) carried
// through the transforms (SceneBVH::bandOf; least 0); the faces without a finite pad, and
// those whose box holds the origin, by their band alone (every cell of one level that can
// meet it, step (9), which holds for the ray's own direction whatever the sign of t). A ray
// with tmin >= 0 tests the faces of the one cell it looks up on each level, rays with
// tmin < 0 (or NaN) test them all, and faces without a band below 1 are tested by every ray.
// Each such face is tested on its own, after its band check, with its own key (below); the
// mesh itself, whenever its box is met, is tested whole through its own hierarchy.
//
// The loop's answer in any order
// ==============================
//
// The group's loop hands every object, in order, the same hit; nested groups pass it on and
// a transform hands it to its child (the ray carried into object space, t unchanged) and
// turns the child's normal afterwards. So the loop is a fold over the shapes below the root
// in tree order (the "sequence"), each carrying the chain of transforms above it: a shape
// under a transform of a group gives exactly what the transform of that shape alone gives,
// since the transform only rewrites the normal of whatever hit its child leaves.
//
// Each shape's test has a candidate that does not depend on the hit it is handed: a sphere
// its nearest root not below tmin, a plane its t, a triangle its t, a mesh the nearest of its
// faces' t (among equal ones the face latest in its file); the test records the candidate
// when its t is below the hit's t, or for triangles and meshes ("non-strict" shapes) also at
// an equal t; spheres and planes are "strict". Hit data (normal, material, texture
// coordinates) depend on the candidate alone.
//
// Claim. The fold started at T0 leaves the candidate with the least key among those with
// t < T0, or t = T0 and non-strict, where keys compare by t, then non-strict before strict,
// then among non-strict the later shape first, among strict the earlier shape first.
// Proof. Let m be the least t of the admitted candidates and j the first shape with
// candidate t = m. Every shape before j that records has t > m, so when j comes the hit's t
// is above m or (if nothing recorded) T0 >= m; j records unless t = T0 and j is strict, and
// then j is not admitted. From then on the hit's t is m: later shapes at m record when
// non-strict and are refused when strict, shapes above m are refused. So the last
// non-strict shape at m wins if there is one, else j, the first strict one: the least key.
//
// The key is a total order, so the least key does not depend on the order shapes are tried:
// the traversal keeps the best (t, strictness, shape) so far, starting with T0 as a strict
// shape before all others, and hands each shape a limit under which its own rule records it
// exactly when its key is less: for a strict shape the float just above t (when it wins an
// equal t) or t, for a non-strict one t (when it wins an equal t) or the float just below
// t. Faces of a mesh that a view tests apart (seen edge-on from its origin) are candidates
// too, ordered after the mesh's earlier faces and before its later ones; the whole mesh's
// candidate is the least of all its faces' keys, so it beats any of its own faces at an
// equal t, and a face never beats its own whole mesh.
//
// A shape is skipped only when its box for the ray's origin (see above) widened by the
// slab test's own rounding, 5u (largest |coordinate| + |o|_inf) as in step (5),
// is missed over [tmin, best t]: every t the shape can accept lies in [tmin, best t] to
// count at all, and names a point inside that box.
//
// Origins in a ball. Rays that share no origin (shadow rays toward a directional light)
// use one view for every origin o with |o - q| <= R, q and R a ball around the bounded
// shapes. The sphere's bound above, sqrt(r^2 + 48 u L^2) + 1.01 u |o - c| with
// L = |oc| + |r| <= (1 + u) |o - c| + |r|, only grows with |o - c|, and
// |o - c| <= |o - q| + |q - c| <= R + |q - c|: the box made with R + |q - c| in place of
// |o - c| holds every point each such origin's test can name. The slab test's rounding
// takes |o|_inf <= |q|_inf + R. Both sums are formed in double and raised by 1e-6 relative,
// far above their rounding, and the ball check |o - q|^2 <= R^2 in double is off by far less
// than that slack. Rays whose origin fails the check, or that fall outside the ranges above,
// are left to testing every object in turn. Shapes without such a box (triangles,
// transformed shapes, planes) are tested by every ray; meshes are asked apart, each through
// its own hierarchy, and the answer is yes when any of the two parts says yes: the any-hit
// answer does not depend on the order shapes are tried, since each shape's own rule decides
// whether it records a hit that starts at tmax.
//
// (13) Origins in a ball along one direction. Shadow rays toward a directional light share
// their direction d (the same float bits) and start anywhere in that ball (each |o_j| within
// the coordinate limit; without a transform A = I, m = 0 and e_o = 0 below). Each mesh's direction
// view (MeshBVHParts.h) gives, for the direction d_obj its transform carries d to (the same
// operations for every origin), a slope s and base b such that every face it keeps in its
// tree names, when it accepts a ray from o_obj, a point Y_obj within the mesh's box B widened
// by s F_obj + b, F_obj the distance from o_obj to B's farthest corner; its other faces (seen
// edge-on along d_obj, or too thin) are listed apart. Under one transform (o_obj = A o + m +
// e_o, notation of "Transforms" above, and E_o >= every sum_j |Mi_kj| |(o, 1)_j| over the
// ball, so |e_o|_2 <= lift = sqrt(3) gamma_4 E_o): with B_w the exact image of B (in double,
// 1e-9 slack) and F the distance from o to B_w's farthest corner, F_obj <= ||A||_F F + lift,
// as every corner p of B has |p - o_obj| <= ||A||_2 |A^-1 (p - m) - o| + |e_o|. So the pad
// p <= s F_obj + b is linear in F; |t| |d| <= ||A^-1||_2 (F_obj + sqrt(3) p) / (1 - kappa)
// and Y = A^-1 (Y_obj - m) - A^-1 (e_o + t e_d) lies within B_w widened by
// ||A^-1||_inf (p + gamma_4 E_o + gamma_4 ||A||_inf |t| |d|), again linear in F: a slope and
// base in the world (shapebounds::growingToWorld). A node of the meshes' tree for the
// direction takes the union of its meshes' boxes with the largest slope and base: F to a
// larger box is larger, so its widening at its own F holds each mesh's at the mesh's own F.
// The slab test runs in double on the box widened at the ray's F (rounded up) and by a
// further 1e-9 relative, far above that test's rounding, as in step (5). A face listed apart,
// with unit normal n^ and cosine c = |d_obj^ . n^| (known, computed in double and raised by
// 1e-9 relative and 1e-12), accepts by step (2) only when H <= c (Q + 2.01 l1) +
// 2u (6.01 l1 + 48.5 Q) / g, with Q >= |q| at most (1 + u) (||A||_F F + lift) (F at most its
// largest over the ball); o_obj lies within u Q of o', so |n^ . (o_obj - a)| <= H + 2u Q, and
// |n^ . (A o + m - a)| is at most that plus lift: a plane check (v = A^T n^, k = n^ . (m - a))
// on the world origin, in double with 1e-9 relative slack. A mesh is asked (through its own
// hierarchy) when its box is met or the origin passes the check of one of its faces apart;
// meshes under more than one transform, without such a bound or with more than 256 faces
// apart are asked by every ray. As above, the any-hit answer is the same in any order.
//
// (14) A leaf's x from its cone. The view of one of many origins may take, for a whole leaf,
// the x its cone proves (MeshBVH::coneX, the bound reachFrom takes for a node) instead of going
// through its faces. Every face f below node k has |n^_f - A| <= s, A . a_f within [plane_lo,
// plane_hi] (a_f its first corner), g_f >= g and l1_f <= l1 (the cone's least g and largest
// l1), and |a_f - o| (1 + u) <= Q, the distance from o to the node box's farthest corner raised
// by 1e-6 (a_f lies in the box). So H_f = |n^_f . (o' - a_f)| >= |A . (o - a_f)| - s |o - a_f|
// - u Q >= dist(A . o, [plane_lo, plane_hi]) - (s + 1.01u) Q, and the bound of (2) with that
// height, l1, g and Q in place of the face's own is at most the face's: where it is positive,
// its numerator is smaller and its denominator larger. Times g <= g_f, it is at most x_f. The
// double arithmetic on these few numbers errs by far less than the 1e-12 relative taken off the
// height and off x. A leaf is taken so only when that x is positive (at least 4 kEdgeOn):
// its faces are then none of them set apart, and the pads of (3) and (11) at an x no larger
// than each face's own hold every point they can name; a smaller x only widens the boxes.
//
// (15) A face's test accepts (solutionAccepted) before it records: it records nothing when the
// normal interpolated at the point is perpendicular to the ray (or zero). Rays walked together
// make a face that accepts the ray under the rule of (5) the ray's candidate at once, its t
// the ray's best, and make its hit only at the end. Every skip of (5) and (10) stays sound
// against such a best: it skips only faces whose key cannot be less than the candidate's, so
// the last candidate W has the least key among all the faces that accept the ray. The loop's
// answer is the least key among those that accept and record; if W records, the two are W.
// If it does not, the ray is walked again alone, recording as it goes, as intersect does.

#include "MeshBVHParts.h"

using namespace meshbvh;

bool MeshBVH::covers(const Ray& r) const
{
    if (!usable) return false;
    const Vector3f& o = r.getOrigin();
    const Vector3f& d = r.getDirection();
    double length2 = 0;
    for (int i = 0; i < 3; ++i) {
        if (!(std::fabs(o[i]) <= kCoordinateLimit) || !std::isfinite(d[i])) return false;
        length2 += double(d[i]) * double(d[i]);
    }
    const double length = std::sqrt(length2);
    if (!(length >= 1.0 / 1048576.0 && length <= 1048576.0)) return false;
    for (int i = 0; i < 3; ++i)
        if (d[i] != 0 && std::fabs(double(d[i])) < length / kCoordinateLimit) return false;
    return true;
}

int MeshBVH::coveredRun(const Ray* rays, int count) const
{
    if (!usable) return 0;
    // covers() without its square root where the numbers are well inside its ranges: with
    // S = |d|^2 as covers sums it (exactly the same double) and L = fl(sqrt(S)) <= sqrt(S)
    // (1 + 2^-52), S in [2^-38, 2^38] puts L in [2^-20, 2^20], and d_i^2 2^80 >= 4 S (both
    // sides exact) gives |d_i| 2^40 >= 2 sqrt(S) >= L. Other rays are left to covers().
    int k = 0;
    for (; k < count; ++k) {
        const Vector3f& o = rays[k].getOrigin();
        const Vector3f& d = rays[k].getDirection();
        // Without branches (& for &&): nearly every ray passes every check.
        double length2 = 0, least2 = std::numeric_limits<double>::infinity();
        bool clear = true;
        for (int i = 0; i < 3; ++i) {
            // A non-finite component makes length2 infinite or NaN, which fails below.
            clear &= std::fabs(o[i]) <= kCoordinateLimit;
            const double square = double(d[i]) * double(d[i]);
            length2 += square;
            least2 = std::min(least2, d[i] != 0 ? square : least2);
        }
        clear &= length2 >= 1.0 / 274877906944.0; // 2^-38
        clear &= length2 <= 274877906944.0;       // 2^38
        clear &= least2 * (kCoordinateLimit * kCoordinateLimit) >= 4 * length2;
        if (!clear && !covers(rays[k])) break;
    }
    return k;
}

namespace meshbvh {

// The part without full is also done four faces at a time, in the same operations and order
// (packetX in MeshViews.cpp): the two must change together.
Cosines faceCosines(const float a[3], const float e1[3], const float e2[3], const float o[3],
                    double far_corner, bool full)
{
    Cosines c{-std::numeric_limits<double>::infinity(),
              std::numeric_limits<double>::infinity(),
              {0, 0, 0},
              0,
              0};
    const double n[3] = {double(e1[1]) * e2[2] - double(e1[2]) * e2[1],
                         double(e1[2]) * e2[0] - double(e1[0]) * e2[2],
                         double(e1[0]) * e2[1] - double(e1[1]) * e2[0]};
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    const double l1 =
        std::max(std::fabs(double(e1[0])) + std::fabs(double(e1[1])) + std::fabs(double(e1[2])),
                 std::fabs(double(e2[0])) + std::fabs(double(e2[1])) + std::fabs(double(e2[2])));
    if (!(length > 0)) return c;
    const double sliver = length / (l1 * l1);
    c.sliver = sliver;
    c.edge = l1;
    double plane = 0, size = 0, dist2 = 0;
    for (int i = 0; i < 3; ++i) {
        const double x = n[i] * (double(o[i]) - double(a[i]));
        plane += x;
        size += std::fabs(x);
        dist2 += (double(o[i]) - double(a[i])) * (double(o[i]) - double(a[i]));
    }
    const double rounding = 1e-12 * (size / length + far_corner);
    const double height = std::fabs(plane) / length; // of o; o' is within 1.01 u Q of o
    const double slack = 1.01 * kU * far_corner + rounding;
    c.least =
        (height - slack - kU * (13.0 * l1 + 97.0 * far_corner) / sliver) / (far_corner + 2.01 * l1);
    if (!full) return c;
    for (int i = 0; i < 3; ++i)
        c.normal[i] = n[i] / length;
    const double reach = std::sqrt(dist2) * (1 - 1e-12) - slack - 2.0001 * l1;
    if (reach > 0) {
        c.most = (height + slack + 2 * kU * (6.02 * l1 + 48.5 * far_corner) / sliver) / reach;
        // Rays for which the sign of det is not certain have |d^ . n^| <= 6u / g.
        if (!(c.least * sliver > 6.1 * kU)) c.most = std::max(c.most, 6.1 * kU / sliver);
    }
    return c;
}

double padFor(double c, double sliver, double edge, double far_corner)
{
    const double x = c * sliver, q = far_corner, u = kU;
    if (!(x >= 64.0 * u)) return std::numeric_limits<double>::infinity();
    return 1.01 * (q * (u + 37.4 * u / x) / (1.0 - 6.0 * u / x) + 1.01 * u * q + 3.01 * u * edge) +
           1e-24;
}

double directionPadFor(double c, double sliver, double edge, double far_corner)
{
    const double x = c * sliver, q = far_corner, u = kU;
    if (!(x >= 64.0 * u)) return std::numeric_limits<double>::infinity();
    const double eta = (u + 6.0 * u / x) / (1.0 - 6.0 * u / x);
    return 1.01 * ((2.0001 * eta * edge + 24.25 * u * (1 + u) * q / (x * (1.0 - 6.0 * u / x))) /
                       (1.0 - eta) +
                   1.01 * u * q + 3.01 * u * edge) +
           1e-24;
}

} // namespace meshbvh

namespace {

// The cosines of face (a, b, c) seen from o, from the triangle test's own e1 and e2, and Q;
// false when a corner lies beyond the coordinate limit.
bool cosinesFrom(const Vector3f& a, const Vector3f& b, const Vector3f& c, const float o[3],
                 Cosines& cs, double& q)
{
    // The test's own e1 and e2, as in the triangle test.
    const Vector3f e1 = a - b;
    const Vector3f e2 = a - c;
    float fa[3], f1[3], f2[3];
    double dist2 = 0;
    for (int i = 0; i < 3; ++i) {
        if (!(std::fabs(a[i]) <= kCoordinateLimit && std::fabs(b[i]) <= kCoordinateLimit &&
              std::fabs(c[i]) <= kCoordinateLimit))
            return false;
        fa[i] = a[i];
        f1[i] = e1[i];
        f2[i] = e2[i];
        dist2 += (double(a[i]) - double(o[i])) * (double(a[i]) - double(o[i]));
    }
    // Q bounds |q| = |fl(a - o)|, which is at most (1 + u) |a - o|.
    q = std::sqrt(dist2) * (1 + 1e-6) + 1e-300;
    cs = faceCosines(fa, f1, f2, o, q);
    return true;
}

} // namespace

bool MeshBVH::faceReach(const Vector3f& a, const Vector3f& b, const Vector3f& c, const float o[3],
                        double lo[3], double hi[3])
{
    Cosines cs;
    double q;
    if (!cosinesFrom(a, b, c, o, cs, q)) return false;
    if (!(cs.edge >= kShortestEdge)) return false;
    const double pad = padFor(cs.least, cs.sliver, cs.edge, q);
    if (!std::isfinite(pad)) return false;
    for (int i = 0; i < 3; ++i) {
        lo[i] = std::min(double(a[i]), std::min(double(b[i]), double(c[i]))) - pad;
        hi[i] = std::max(double(a[i]), std::max(double(b[i]), double(c[i]))) + pad;
    }
    return true;
}

bool MeshBVH::faceBand(const Vector3f& a, const Vector3f& b, const Vector3f& c, const float o[3],
                       double normal[3], double& most)
{
    Cosines cs;
    double q;
    if (!cosinesFrom(a, b, c, o, cs, q)) return false;
    if (!(cs.edge >= kShortestEdge) || !(cs.most < 1)) return false;
    for (int i = 0; i < 3; ++i)
        normal[i] = cs.normal[i];
    most = cs.most;
    return true;
}

double MeshBVH::coneX(int k, const float o[3], double& q) const
{
    const Node& node = nodes[k];
    const Cone& cone = cones[k];
    const double u = kU;
    double far2 = 0, offset = 0, size = 0;
    for (int i = 0; i < 3; ++i) {
        const double reach =
            std::max(std::fabs(double(node.lo[i]) - o[i]), std::fabs(double(node.hi[i]) - o[i]));
        far2 += reach * reach;
        offset += double(o[i]) * double(cone.axis[i]);
        size += std::fabs(double(o[i]) * double(cone.axis[i]));
    }
    q = std::sqrt(far2) * (1 + 1e-6) + 1e-300;
    const double height =
        std::max(std::max(double(cone.plane_lo) - offset, offset - double(cone.plane_hi)), 0.0) -
        (double(cone.spread) + 1.01 * u) * q - 1e-12 * (size + std::fabs(offset) + q);
    const double edge = cone.edge, sliver = cone.sliver;
    const double least = (height - u * (13.0 * edge + 97.0 * q) / sliver) / (q + 2.01 * edge);
    return least * sliver;
}

bool MeshBVH::reachFrom(const float o[3], double lo[3], double hi[3], std::vector<int>& ill,
                        std::size_t most_ill, std::vector<int>* wide, double wide_lo[3],
                        double wide_hi[3]) const
{
    if (wide)
        for (int i = 0; i < 3; ++i) {
            wide_lo[i] = std::numeric_limits<double>::infinity();
            wide_hi[i] = -std::numeric_limits<double>::infinity();
        }
    // With wide asked for, a pad above this share of the mesh's diagonal is not taken: the node
    // is opened, and a face whose own pad is above it is listed in wide, its box in wide_lo,
    // wide_hi, instead of growing [lo, hi].
    double limit = std::numeric_limits<double>::infinity();
    if (wide) {
        double diagonal2 = 0;
        for (int i = 0; i < 3; ++i)
            diagonal2 += (double(box_hi[i]) - box_lo[i]) * (double(box_hi[i]) - box_lo[i]);
        limit = kWideShare * std::sqrt(diagonal2);
    }
    for (int i = 0; i < 3; ++i) {
        lo[i] = std::numeric_limits<double>::infinity();
        hi[i] = -std::numeric_limits<double>::infinity();
    }
    if (!usable) return false;
    auto grow = [&](const double* l, const double* h) {
        for (int i = 0; i < 3; ++i) {
            lo[i] = std::min(lo[i], l[i]);
            hi[i] = std::max(hi[i], h[i]);
        }
    };
    // One face on its own: its box widened by its pad, or it is tested by every ray.
    auto face = [&](int f) {
        const int* v = mesh.getTriangles()[f].vertex_index;
        const std::vector<Vector3f>& vertices = mesh.getVertices();
        double l[3], h[3];
        if (faceReach(vertices[v[0]], vertices[v[1]], vertices[v[2]], o, l, h)) {
            bool narrow = true;
            for (int i = 0; i < 3; ++i) {
                const double a = vertices[v[0]][i], b = vertices[v[1]][i], c = vertices[v[2]][i];
                narrow = narrow && std::min(a, std::min(b, c)) - l[i] <= limit &&
                         h[i] - std::max(a, std::max(b, c)) <= limit;
            }
            if (narrow) {
                grow(l, h);
            } else {
                wide->push_back(f);
                for (int i = 0; i < 3; ++i) {
                    wide_lo[i] = std::min(wide_lo[i], l[i]);
                    wide_hi[i] = std::max(wide_hi[i], h[i]);
                }
            }
            return true;
        }
        if (ill.size() >= most_ill) return false;
        ill.push_back(f);
        return true;
    };
    for (const Packet& p : always)
        for (int lane = 0; lane < 4; ++lane)
            if (p.face[lane] >= 0 && !face(p.face[lane])) return false;
    if (nodes.empty()) return true;

    // Down the tree until a node's cone gives its faces a finite pad (steps (2) to (4)).
    const double u = kU;
    std::vector<int> stack = {0};
    while (!stack.empty()) {
        const int k = stack.back();
        stack.pop_back();
        const Node& node = nodes[k];
        double q;
        const double x = coneX(k, o, q);
        const double edge = cones[k].edge;
        const double pad = x >= 64.0 * u ? 1.01 * (q * (u + 37.4 * u / x) / (1.0 - 6.0 * u / x) +
                                                   1.01 * u * q + 3.01 * u * edge) +
                                               1e-24
                                         : std::numeric_limits<double>::infinity();
        if (pad <= limit) {
            double l[3], h[3];
            for (int i = 0; i < 3; ++i) {
                l[i] = double(node.lo[i]) - pad;
                h[i] = double(node.hi[i]) + pad;
            }
            grow(l, h);
            continue;
        }
        if (node.count == 0) {
            stack.push_back(node.first);
            stack.push_back(node.first + 1);
            continue;
        }
        for (int p = node.first; p < node.first + node.count; ++p)
            for (int lane = 0; lane < 4; ++lane)
                if (packets[p].face[lane] >= 0 && !face(packets[p].face[lane])) return false;
    }
    return true;
}
