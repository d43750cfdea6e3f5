#include "PendulumSystem.h"

#include "Switches.h"

#ifdef __APPLE__
#include <GLUT/glut.h>
#else
#include <GL/glut.h>
#endif

namespace {
const float kStiffness = 25.0f;
const float kRestLength = 0.5f; // the initial spacing: the chain starts relaxed
} // namespace

PendulumSystem::PendulumSystem(int count)
{
    particleCount = count;
    for (int i = 0; i < count; ++i) {
        state.push_back(Vector3f(0.5f * i, 0, 0));
        state.push_back(Vector3f(0, 0, 0));
    }

    // Each link is listed at both ends; a particle's previous link comes first.
    springs.resize(count);
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            springs[i].push_back(SpringNode{i, i - 1, kStiffness, kRestLength});
        }
        if (i + 1 < count) {
            springs[i].push_back(SpringNode{i, i + 1, kStiffness, kRestLength});
        }
    }
}

std::vector<Vector3f> PendulumSystem::evalF(std::vector<Vector3f> x)
{
    // Particle 0 is pinned: zero velocity and acceleration whatever the state.
    std::vector<Vector3f> f;
    f.push_back(Vector3f(0, 0, 0));
    f.push_back(Vector3f(0, 0, 0));

    for (size_t i = 2; i < x.size(); i += 2) {
        const size_t p = i / 2;
        const Vector3f& pos = x[i];
        const Vector3f& vel = x[i + 1];
        f.push_back(vel);

        const Vector3f gravity(0, -9.8f, 0);
        const Vector3f drag = -0.1f * vel;

        // Hooke's law along each spring; unit mass, so force is acceleration.
        Vector3f springSum(0, 0, 0);
        for (const SpringNode& spring : springs[p]) {
            const Vector3f d = pos - x[2 * spring.toIndex];
            const Vector3f dir = d / d.abs();
            const float s = (-spring.stiffness) * (d.abs() - spring.restLength);
            springSum += s * dir;
        }

        f.push_back((gravity + drag) + springSum);
    }
    return f;
}

void PendulumSystem::draw()
{
    for (int i = 0; i < particleCount; ++i) {
        const Vector3f& p = state[2 * i];
        glPushMatrix();
        glTranslatef(p.x(), p.y(), p.z());
        glutSolidSphere(0.075f, 10, 10);
        glPopMatrix();
    }

    if (g_bDebug && hasParticle(g_iDebugParticle)) {
        drawSpringOverlay(springs[g_iDebugParticle]);
    }
}
