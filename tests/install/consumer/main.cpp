// Uses the installed library through its package: the headers from <vectormath/...>, the
// static library, and the floating-point flags the package carries.
#include <vectormath/Matrix4f.h>
#include <vectormath/Quat4f.h>
#include <vectormath/Vector3f.h>

#include <cstdio>

// The package's -fno-fast-math comes after the project's own flags, so it undoes a
// -ffast-math there; the test configures this project with one.
#ifdef __FAST_MATH__
#error "the vectormath package's floating-point flags did not reach this file"
#endif

int main()
{
    // Every value below is exact in float, so the output is known to the digit.
    const Vector3f c = Vector3f::cross(Vector3f(1, 2, 3), Vector3f(4, 5, 6));
    const Matrix4f m = Matrix4f::translation(1, 2, 3) * Matrix4f::scaling(2, 4, 8);
    bool singular = true;
    const Vector4f p = m.inverse(&singular) * Vector4f(3, 6, 11, 1);
    const Quat4f q = Quat4f(0, 1, 0, 0) * Quat4f(0, 0, 1, 0); // i * j = k
    std::printf("cross %g %g %g\n", c.x(), c.y(), c.z());
    std::printf("inverse %s %g %g %g %g\n", singular ? "singular" : "regular", p.x(), p.y(), p.z(),
                p.w());
    std::printf("product %g %g %g %g\n", q.w(), q.x(), q.y(), q.z());
    return 0;
}
