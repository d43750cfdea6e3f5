#include "ClothSystem.h"

#include <cmath>

#include "Switches.h"

#ifdef __APPLE__
#include <GLUT/glut.h>
#else
#include <GL/glut.h>
#endif

namespace {
const float kSpacing = 0.2f;
const float kMass = 0.04f;

const float kStructuralStiffness = 30.0f;
const float kStructuralLength = 0.2f;
const float kShearStiffness = 30.0f;
const float kShearLength = 0.2f * 1.414f; // rounded to float: 0.28280002
const float kFlexionStiffness = 22.5f;
const float kFlexionLength = 0.4f;
} // namespace

ClothSystem::ClothSystem(int columns_, int rows_) : columns(columns_), rows(rows_)
{
    particleCount = columns * rows;
    sphereCenter = Vector3f(1, -4, 0);
    sphereRadius = 1.5f;
    swingTicks = 0;

    masses.assign(particleCount, kMass);

    // Flat and at rest in the plane y = 0.
    for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < columns; ++col) {
            state.push_back(Vector3f((float)col * kSpacing, 0, (float)row * kSpacing));
            state.push_back(Vector3f(0, 0, 0));
        }
    }

    // Each spring appears in the lists of both its ends. The record order
    // within a list is fixed: structural, shear, flexion.
    struct Neighbour {
        int dRow, dCol;
        float stiffness, restLength;
    };
    static const Neighbour kNeighbours[] = {
        {-1, 0, kStructuralStiffness, kStructuralLength},
        {+1, 0, kStructuralStiffness, kStructuralLength},
        {0, -1, kStructuralStiffness, kStructuralLength},
        {0, +1, kStructuralStiffness, kStructuralLength},
        {-1, -1, kShearStiffness, kShearLength},
        {+1, -1, kShearStiffness, kShearLength},
        {-1, +1, kShearStiffness, kShearLength},
        {+1, +1, kShearStiffness, kShearLength},
        {-2, 0, kFlexionStiffness, kFlexionLength},
        {+2, 0, kFlexionStiffness, kFlexionLength},
        {0, -2, kFlexionStiffness, kFlexionLength},
        {0, +2, kFlexionStiffness, kFlexionLength},
    };
    springs.resize(particleCount);
    for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < columns; ++col) {
            const int p = index(row, col);
            for (const Neighbour& n : kNeighbours) {
                const int r = row + n.dRow;
                const int c = col + n.dCol;
                if (r >= 0 && r < rows && c >= 0 && c < columns) {
                    springs[p].push_back(SpringNode{p, index(r, c), n.stiffness, n.restLength});
                }
            }
        }
    }

    updateNormals();
}

std::vector<Vector3f> ClothSystem::evalF(std::vector<Vector3f> x)
{
    std::vector<Vector3f> f;
    for (size_t i = 0; i < x.size(); i += 2) {
        const int p = (int)(i / 2);

        // The pinned corners neither move nor accelerate.
        if (isPinned(p)) {
            f.push_back(Vector3f(0, 0, 0));
            f.push_back(Vector3f(0, 0, 0));
            continue;
        }

        const Vector3f& pos = x[i];
        const Vector3f& vel = x[i + 1];
        const float m = masses[p];
        f.push_back(vel);

        // Gravity is already an acceleration; the other forces are divided by
        // the mass.
        const Vector3f gravity(0, -9.8f, 0);
        const Vector3f drag = (-0.1f * vel) / m;

        Vector3f springSum(0, 0, 0);
        for (const SpringNode& spring : springs[p]) {
            const Vector3f d = pos - x[2 * spring.toIndex];
            const Vector3f dir = d / d.abs();
            const float s = (-spring.stiffness) * (d.abs() - spring.restLength);
            springSum += (s * dir) / m;
        }

        // A fresh gust per particle and evaluation; only its component along
        // the vertex normal of the last shaded frame acts.
        Vector3f wind(0, 0, 0);
        if (g_bWind) {
            const Vector3f gust(0, 0, nextFloat() * (-0.5f));
            const Vector3f nn = -normals[p];
            wind = (nn * Vector3f::dot(gust, nn)) / m;
        }

        f.push_back(((gravity + drag) + springSum) + wind);
    }
    return f;
}

void ClothSystem::collisionDetection()
{
    const Vector3f& c = sphereCenter;
    const float r = sphereRadius;
    for (int p = 0; p < particleCount; ++p) {
        Vector3f& x = state[2 * p];
        Vector3f& v = state[2 * p + 1];
        if (r > (x - c).abs()) {
            // Onto the surface along the ray from the centre. Only a particle
            // moving inward has its normal velocity reflected (scaled by the
            // radius); turning back one that already leaves would make the
            // contact jitter.
            x = c + (x - c).normalized() * r;
            const Vector3f n = (x - c).normalized();
            const float t = Vector3f::dot(c - x, v);
            if (t > 0) {
                v = t * n + v;
            }
        }
    }
}

void ClothSystem::advanceSwing()
{
    if (!g_bSwing) {
        return;
    }
    // Driven by drawn frames: the phase grows by the step size / 1.5 per frame.
    const float z = (float)(2 * sin((double)((float)swingTicks * g_fStepSize) / 1.5));
    state[0].z() = z;
    state[2 * columns - 2].z() = z;
    ++swingTicks;
}

Vector3f ClothSystem::calcNormal(int a, int b, int c)
{
    return Vector3f::cross(position(b) - position(a), position(c) - position(b));
}

void ClothSystem::updateNormals()
{
    normals.assign(particleCount, Vector3f(0, 0, 0));

    // Unnormalised face normals, so larger triangles weigh more.
    for (int row = 0; row + 1 < rows; ++row) {
        for (int col = 0; col + 1 < columns; ++col) {
            const int a = index(row + 1, col);
            const int b = index(row, col + 1);
            const int c = index(row, col);
            const int d = index(row + 1, col + 1);
            const int e = index(row, col + 1);
            const int f = index(row + 1, col);

            const Vector3f n1 = calcNormal(a, b, c);
            normals[a] += n1;
            normals[b] += n1;
            normals[c] += n1;

            const Vector3f n2 = calcNormal(d, e, f);
            normals[d] += n2;
            normals[e] += n2;
            normals[f] += n2;
        }
    }

    for (Vector3f& n : normals) {
        n.normalize();
    }
}

void ClothSystem::prepareFrame()
{
    collisionDetection();
    // In both draw modes: the wind pushes along these normals.
    updateNormals();
}

void ClothSystem::draw()
{
    prepareFrame();

    if (g_bWire) {
        drawWire();
    } else {
        drawShaded();
    }

    GLfloat sphereColor[] = {0.8f, 0.8f, 0, 1};
    glPushMatrix();
    glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE, sphereColor);
    glTranslatef(sphereCenter.x(), sphereCenter.y(), sphereCenter.z());
    // Drawn a little smaller than it collides, so the cloth rests visibly on it.
    glutSolidSphere((double)sphereRadius + (-0.05), 50, 50);
    glPopMatrix();

    advanceSwing();
}

void ClothSystem::drawShaded()
{
    for (int row = 0; row + 1 < rows; ++row) {
        for (int col = 0; col + 1 < columns; ++col) {
            drawTriangle(index(row + 1, col), index(row, col + 1), index(row, col));
            drawTriangle(index(row + 1, col + 1), index(row, col + 1), index(row + 1, col));
        }
    }
}

void ClothSystem::drawTriangle(int a, int b, int c)
{
    GLfloat clothColor[] = {0.9f, 0.9f, 0.9f, 1.0f};
    glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE, clothColor);
    glBegin(GL_TRIANGLES);
    for (int p : {a, b, c}) {
        const Vector3f& n = normals[p];
        const Vector3f& x = position(p);
        glNormal3f(n.x(), n.y(), n.z());
        glVertex3f(x.x(), x.y(), x.z());
    }
    glEnd();
}

void ClothSystem::drawWire()
{
    // Only the structural grid.
    for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < columns; ++col) {
            const Vector3f& p = position(index(row, col));
            glDisable(GL_LIGHTING);
            glPushMatrix();
            glColor3f(0.5f, 0.5f, 0.5f);
            glLineWidth(2);
            if (row + 1 < rows) {
                const Vector3f& q = position(index(row + 1, col));
                glBegin(GL_LINES);
                glVertex3f(p.x(), p.y(), p.z());
                glVertex3f(q.x(), q.y(), q.z());
                glEnd();
            }
            if (col + 1 < columns) {
                const Vector3f& q = position(index(row, col + 1));
                glBegin(GL_LINES);
                glVertex3f(p.x(), p.y(), p.z());
                glVertex3f(q.x(), q.y(), q.z());
                glEnd();
            }
            glPopMatrix();
            glEnable(GL_LIGHTING);
        }
    }

    if (g_bDebug && hasParticle(g_iDebugParticle)) {
        drawSpringOverlay(springs[g_iDebugParticle]);
    }
}
