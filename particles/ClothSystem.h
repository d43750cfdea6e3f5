#ifndef CLOTHSYSTEM_H
#define CLOTHSYSTEM_H

#include <vector>

#include "ParticleSystem.h"
#include "SpringNode.h"
#include "Vector3f.h"

// A rectangular sheet of particles joined by structural, shear and flexion
// springs, hanging from the two corners of its first row. It collides with a
// fixed sphere, can be pushed by wind along its normals and can swing its
// pinned corners. Particle (row, col) has index row * columns + col; the state
// interleaves position and velocity per particle.
class ClothSystem : public ParticleSystem {
  public:
    ClothSystem(int columns, int rows);

    std::vector<Vector3f> evalF(std::vector<Vector3f> state) override;

    // Prepares the frame, draws the cloth and the sphere, then advances the
    // swing.
    void draw() override;

    // What every drawn frame does before drawing, in either mode: resolves the
    // collision, then refreshes the normals the wind acts along.
    void prepareFrame();

    // Puts particles inside the sphere onto its surface and reflects the
    // normal velocity of those moving inward.
    void collisionDetection();

    // Moves the pinned corners to the next swing position when swinging.
    void advanceSwing();

    // Recomputes one unit normal per particle from the current positions.
    void updateNormals();

    // The two draw modes; both use the positions and normals as they are.
    // The wireframe shows the debug overlay when the cloth has that particle.
    void drawShaded();
    void drawWire();
    void drawTriangle(int a, int b, int c);

    // Unnormalised face normal of the triangle a, b, c.
    Vector3f calcNormal(int a, int b, int c);

    int getColumns() const { return columns; }
    int getRows() const { return rows; }
    const std::vector<std::vector<SpringNode>>& getSprings() const { return springs; }
    const std::vector<Vector3f>& getNormals() const { return normals; }
    const std::vector<float>& getMasses() const { return masses; }
    Vector3f getSphereCenter() const { return sphereCenter; }
    float getSphereRadius() const { return sphereRadius; }
    int getSwingTicks() const { return swingTicks; }

  private:
    int index(int row, int col) const { return row * columns + col; }
    bool isPinned(int p) const { return p == 0 || p == columns - 1; }
    const Vector3f& position(int p) const { return state[2 * p]; }

    int columns;
    int rows;
    std::vector<std::vector<SpringNode>> springs;
    std::vector<Vector3f> normals;
    std::vector<float> masses;
    Vector3f sphereCenter;
    float sphereRadius;
    int swingTicks;
};

#endif
