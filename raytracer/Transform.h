#pragma once

#include <memory>

#include "Matrix3f.h"
#include "Matrix4f.h"
#include "Object3D.h"
#include "Vector4f.h"

// Places one object (owned) under a matrix from object space to world space. The ray is
// mapped into object space without rescaling its direction, so t means the same point on
// both sides and hits compare across the whole tree; the normal comes back through the
// inverse transpose of the linear part.
class Transform : public Object3D {
  public:
    // Both inverses are fixed by the matrix, so they are computed once here.
    Transform(const Matrix4f& m, std::unique_ptr<Object3D> o)
        : matrix(m), inverse(m.inverse()),
          normal_matrix(m.getSubmatrix3x3(0, 0).inverse().transposed()), object(std::move(o))
    {
    }

    bool intersect(const Ray& r, Hit& h, float tmin) const override
    {
        if (!object) return false;
        if (!object->intersect(toObject(r), h, tmin)) return false;

        // The child recorded its normal in object space; its texture coordinate stays.
        h.setNormal(normalToWorld(h.normal));
        return true;
    }

    // The two steps of intersect, for the scene hierarchy, which carries rays to shapes
    // below transforms itself: the same operations give the same bits.
    Ray toObject(const Ray& r) const
    {
        return Ray(pointToObject(r.getOrigin()), (inverse * Vector4f(r.getDirection(), 0)).xyz());
    }
    Vector3f pointToObject(const Vector3f& p) const { return (inverse * Vector4f(p, 1)).xyz(); }
    Vector3f normalToWorld(const Vector3f& n) const { return (normal_matrix * n).normalized(); }

    const Matrix4f& getMatrix() const { return matrix; }
    const Matrix4f& getInverse() const { return inverse; }
    const Object3D* getObject() const { return object.get(); }
    Object3D* getObject() { return object.get(); }

  private:
    Matrix4f matrix;
    Matrix4f inverse;
    Matrix3f normal_matrix;
    std::unique_ptr<Object3D> object;
};
