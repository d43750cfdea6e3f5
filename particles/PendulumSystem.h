#ifndef PENDULUMSYSTEM_H
#define PENDULUMSYSTEM_H

#include <vector>

#include "ParticleSystem.h"
#include "SpringNode.h"

// A chain of unit masses joined by springs, hanging from its pinned first
// particle under gravity and linear drag. The state interleaves position and
// velocity per particle.
class PendulumSystem : public ParticleSystem {
  public:
    // count must be at least 2.
    explicit PendulumSystem(int count);

    std::vector<Vector3f> evalF(std::vector<Vector3f> state) override;
    void draw() override;

    const std::vector<std::vector<SpringNode>>& getSprings() const { return springs; }

  private:
    std::vector<std::vector<SpringNode>> springs;
};

#endif
