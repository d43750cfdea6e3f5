#ifndef PARTICLESYSTEM_H
#define PARTICLESYSTEM_H

#include <vector>

#include "SpringNode.h"
#include "Vector3f.h"

// A set of particles with a state vector and a derivative function. The
// steppers attach no meaning to the state; each system fixes its layout
// (positions only, or position and velocity interleaved per particle).
class ParticleSystem {
  public:
    // Virtual so that deleting any system through a base pointer is sound.
    virtual ~ParticleSystem() {}

    // The time derivative at the given state, with the same length and layout.
    // Reads positions and velocities only from the argument.
    virtual std::vector<Vector3f> evalF(std::vector<Vector3f> state) = 0;

    // Draws the current state with OpenGL.
    virtual void draw() = 0;

    std::vector<Vector3f> currentState() { return state; }
    void replaceState(const std::vector<Vector3f>& newState) { state = newState; }

    int getParticleCount() const { return particleCount; }

    // Whether k is one of this system's particles (a debug overlay draws only
    // those).
    bool hasParticle(int k) const { return k >= 0 && k < particleCount; }

  protected:
    // Draws each spring of one particle's list as a thick green line between
    // the positions of its two ends in an interleaved state.
    void drawSpringOverlay(const std::vector<SpringNode>& list) const;

    int particleCount = 0;
    std::vector<Vector3f> state;
};

// Throws a SimulationStop (status 255, as exit(-1) gives) with a message when k is not a
// particle of a system with `count` particles. The viewer checks the debug index against its
// largest system; the other systems just draw no overlay for it.
void checkDebugParticle(int k, int count);

#endif
