/*
 * Keeps one position per particle as the whole state and supplies its velocity field.
 */
#include "SimpleSystem.h"

#ifdef __APPLE__
#include <GLUT/glut.h>
#else
#include <GL/glut.h>
#endif

SimpleSystem::SimpleSystem(int count)
{
    particleCount = count;
    for (int i = 0; i < count; ++i) {
        state.push_back(Vector3f(0.5f, 0, 0));
    }
}

std::vector<Vector3f> SimpleSystem::evalF(std::vector<Vector3f> x)
{
    std::vector<Vector3f> f;
    for (const Vector3f& p : x) {
        // The position turned a quarter turn about z: (0.5, 0, 0) gives (0, 0.5, 0).
        f.push_back(Vector3f(-p.y(), p.x(), 0));
    }
    return f;
}

void SimpleSystem::draw()
{
    for (const Vector3f& p : state) {
        glPushMatrix();
        glTranslatef(p.x(), p.y(), p.z());
        glutSolidSphere(0.075f, 10, 10);
        glPopMatrix();
    }
}
