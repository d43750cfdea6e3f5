#ifndef SIMPLESYSTEM_H
#define SIMPLESYSTEM_H

#include <vector>

#include "ParticleSystem.h"

// First-order test system: every particle circles the z axis at one radian
// per second, so any drift of its radius is the integrator's error.
class SimpleSystem : public ParticleSystem {
  public:
    explicit SimpleSystem(int count);

    std::vector<Vector3f> evalF(std::vector<Vector3f> state) override;
    void draw() override;
};

#endif
