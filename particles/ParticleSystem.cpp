/*
 * Supplies the shared spring overlay, which looks up each end's position in the interleaved state,
 * and the range check for the debug index.
 */
#include "ParticleSystem.h"

#include <string>

#include "SimulationStop.h"

#ifdef __APPLE__
#include <GLUT/glut.h>
#else
#include <GL/glut.h>
#endif

void ParticleSystem::drawSpringOverlay(const std::vector<SpringNode>& list) const
{
    for (const SpringNode& spring : list) {
        const Vector3f& from = state[2 * spring.fromIndex];
        const Vector3f& to = state[2 * spring.toIndex];
        // Under lighting the material, not glColor3f, would normally set the line's colour.
        glDisable(GL_LIGHTING);
        glPushMatrix();
        glColor3f(0, 1, 0);
        glLineWidth(5);
        glBegin(GL_LINES);
        glVertex3f(from.x(), from.y(), from.z());
        glVertex3f(to.x(), to.y(), to.z());
        glEnd();
        glPopMatrix();
        glEnable(GL_LIGHTING);
    }
}

void checkDebugParticle(int k, int count)
{
    // With count 4, indices 0 to 3 pass.
    if (k < 0 || k > count - 1)
        throw SimulationStop{"There is no such particle index: " + std::to_string(k), 255};
}
