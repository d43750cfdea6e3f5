/*
 * Advances a particle system by explicit integration. Each takeStep works on copies of the state,
 * adds slopes from evalF through addTimes, and replaces the stored state only after the last
 * evaluation. The weights of the slopes add up to one full step in each method.
 */
#include "TimeStepper.h"

void addTimes(std::vector<Vector3f>& target, const std::vector<Vector3f>& source, float scale)
{
    // Only target's size bounds the loop, so source must be at least as long.
    for (size_t i = 0; i < target.size(); ++i) {
        target[i] += scale * source[i];
    }
}

std::vector<Vector3f> scaleVector(const std::vector<Vector3f>& v, float scale)
{
    std::vector<Vector3f> result(v.size(), Vector3f(0));
    for (size_t i = 0; i < v.size(); ++i) {
        result[i] = scale * v[i];
    }
    return result;
}

void ForwardEuler::takeStep(ParticleSystem* particleSystem, float stepSize)
{
    std::vector<Vector3f> x = particleSystem->currentState();
    std::vector<Vector3f> f = particleSystem->evalF(x);
    addTimes(x, f, stepSize);
    particleSystem->replaceState(x);
}

void Trapzoidal::takeStep(ParticleSystem* particleSystem, float stepSize)
{
    const std::vector<Vector3f> x0 = particleSystem->currentState();

    // Euler predictor.
    std::vector<Vector3f> predictor = x0;
    std::vector<Vector3f> f0 = particleSystem->evalF(x0);
    addTimes(predictor, f0, stepSize);

    // Average the two slopes as two separate half steps.
    const float halfStep = stepSize * 0.5f;
    std::vector<Vector3f> result = x0;
    addTimes(result, f0, halfStep);
    // The slope at the predicted end is added to result, not to predictor. For x' = x from 1 with
    // step 0.1, predictor is 1.1 and result 1 + 0.05 + 0.055 = 1.105.
    std::vector<Vector3f> f1 = particleSystem->evalF(predictor);
    addTimes(result, f1, halfStep);

    particleSystem->replaceState(result);
}

void RK4::takeStep(ParticleSystem* particleSystem, float stepSize)
{
    const std::vector<Vector3f> x0 = particleSystem->currentState();
    const float sixth = stepSize / 6;
    const float third = stepSize / 3;
    const float half = 0.5f * stepSize;

    // Each slope is weighted into the accumulator as soon as it is known;
    // every evaluation point is measured from the start state.
    std::vector<Vector3f> point = x0;
    std::vector<Vector3f> sum = x0;

    std::vector<Vector3f> k = particleSystem->evalF(point);
    addTimes(sum, k, sixth);
    addTimes(point, k, half);

    k = particleSystem->evalF(point);
    addTimes(sum, k, third);
    // addTimes accumulates in place, so without this reset the second slope would be added on top
    // of the first half step.
    point = x0;
    addTimes(point, k, half);

    k = particleSystem->evalF(point);
    addTimes(sum, k, third);
    point = x0;
    // The last point lies a whole step from x0, along the third slope.
    addTimes(point, k, stepSize);

    k = particleSystem->evalF(point);
    addTimes(sum, k, sixth);

    particleSystem->replaceState(sum);
}
