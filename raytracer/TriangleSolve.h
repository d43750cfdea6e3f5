#pragma once

// The one solve behind every ray-triangle test. For a face with corners a, b, c and a ray
// (o, d) it solves [e1 e2 d] (beta, gamma, t) = q with e1 = a - b, e2 = a - c, q = a - o by
// cofactors: the nine cofactors of the matrix, its determinant along the first row, the
// reciprocal of that, and the adjugate scaled by it times q, summed from zero. The order of
// operations is that of Matrix3f::inverse followed by the matrix-vector product, which the
// scene's images have always been rendered with.
//
// T is float for one face (intersectTriangle) or a four-lane float vector for four faces at
// once (the mesh hierarchy's pre-test). IEEE operations give the same bits lane by lane, so
// the pre-test rejects exactly the faces the test rejects; both use this code so that they
// cannot drift apart. A ray parallel to the face makes the system singular; the resulting
// infinities and NaNs fail every range test.
template <class T> struct TriangleSolution {
    T beta;
    T gamma;
    T t;
};

// The three cofactors of M = [e1 e2 d] that do not involve d (those of its last column): a
// face tested against many rays works them out once.
template <class T> struct FaceCofactors {
    T c02, c12, c22;
};

template <class T> inline FaceCofactors<T> faceCofactors(const T e1[3], const T e2[3])
{
    const T m00 = e1[0], m10 = e1[1], m20 = e1[2];
    const T m01 = e2[0], m11 = e2[1], m21 = e2[2];
    return FaceCofactors<T>{m10 * m21 - m11 * m20, -(m00 * m21 - m01 * m20), m00 * m11 - m01 * m10};
}

template <class T>
inline TriangleSolution<T> solveTriangle(const T e1[3], const T e2[3], const FaceCofactors<T>& face,
                                         const T d[3], const T q[3])
{
    // M = [e1 e2 d], column by column.
    const T m00 = e1[0], m10 = e1[1], m20 = e1[2];
    const T m01 = e2[0], m11 = e2[1], m21 = e2[2];
    const T m02 = d[0], m12 = d[1], m22 = d[2];

    // Cofactors: signed determinants of the 2x2 minors, rows and columns in order.
    const T c00 = m11 * m22 - m12 * m21;
    const T c01 = -(m10 * m22 - m12 * m20);
    const T c02 = face.c02;
    const T c10 = -(m01 * m22 - m02 * m21);
    const T c11 = m00 * m22 - m02 * m20;
    const T c12 = face.c12;
    const T c20 = m01 * m12 - m02 * m11;
    const T c21 = -(m00 * m12 - m02 * m10);
    const T c22 = face.c22;

    // Expansion along the first row, then the adjugate scaled by 1 / det times q.
    const T det = m00 * c00 + m01 * c01 + m02 * c02;
    const T zero = T{};
    const T rcp = (zero + 1.0f) / det;
    return TriangleSolution<T>{zero + (c00 * rcp) * q[0] + (c10 * rcp) * q[1] + (c20 * rcp) * q[2],
                               zero + (c01 * rcp) * q[0] + (c11 * rcp) * q[1] + (c21 * rcp) * q[2],
                               zero + (c02 * rcp) * q[0] + (c12 * rcp) * q[1] + (c22 * rcp) * q[2]};
}

template <class T>
inline TriangleSolution<T> solveTriangle(const T e1[3], const T e2[3], const T d[3], const T q[3])
{
    return solveTriangle(e1, e2, faceCofactors(e1, e2), d, q);
}

// Whether a solution names a point of the face at a parameter in [tmin, tmax]: as a bool for
// float, as a lane mask for a vector. A NaN anywhere fails.
template <class T, class S>
inline auto solutionAccepted(const TriangleSolution<T>& x, S tmin, S tmax)
{
    const T zero = T{};
    return (x.beta >= zero) & (x.gamma >= zero) & (x.beta + x.gamma <= zero + 1.0f) &
           (x.t >= zero + tmin) & (x.t <= zero + tmax);
}
