#ifndef TIMESTEPPER_H
#define TIMESTEPPER_H

#include <vector>

#include "ParticleSystem.h"
#include "Vector3f.h"

// Advances a particle system by one explicit step using only its derivative
// function: the state is read once at the start and replaced once at the end.
class TimeStepper {
  public:
    virtual ~TimeStepper() {}
    virtual void takeStep(ParticleSystem* particleSystem, float stepSize) = 0;
};

// One evaluation per step.
class ForwardEuler : public TimeStepper {
  public:
    void takeStep(ParticleSystem* particleSystem, float stepSize) override;
};

// Heun's predictor-corrector: two evaluations per step.
class Trapzoidal : public TimeStepper {
  public:
    void takeStep(ParticleSystem* particleSystem, float stepSize) override;
};

// Classical fourth-order Runge-Kutta: four evaluations per step.
class RK4 : public TimeStepper {
  public:
    void takeStep(ParticleSystem* particleSystem, float stepSize) override;
};

// target[i] += scale * source[i] for every index of target.
void addTimes(std::vector<Vector3f>& target, const std::vector<Vector3f>& source, float scale);

// A new vector holding scale * v[i] for every index of v.
std::vector<Vector3f> scaleVector(const std::vector<Vector3f>& v, float scale);

#endif
