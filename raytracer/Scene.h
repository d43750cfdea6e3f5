#pragma once

#include <memory>
#include <vector>

#include "Vector3f.h"

class Camera;
class Group;
class Light;
class Material;

// What a scene file describes, apart from how it was read: the camera, the lights, the
// materials, the background and ambient colours and the root group with the object tree.
// The renderer takes it read-only; SceneParser fills it. Every part may be missing (a file
// without a camera or group still reads; rendering it stops).
class Scene {
  public:
    Scene();
    ~Scene();
    Scene(Scene&&) noexcept;
    Scene& operator=(Scene&&) noexcept;
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    const Camera* getCamera() const { return camera.get(); }
    Camera* getCamera() { return camera.get(); }
    const Group* getGroup() const { return group.get(); }
    Group* getGroup() { return group.get(); }
    const Vector3f& getBackgroundColor() const { return background_color; }
    const Vector3f& getAmbientLight() const { return ambient_light; }
    int getNumLights() const { return static_cast<int>(lights.size()); }
    const Light* getLight(int i) const;
    int getNumMaterials() const { return static_cast<int>(materials.size()); }
    const Material* getMaterial(int i) const;
    Material* getMaterial(int i);

  private:
    friend class SceneParser;

    std::unique_ptr<Camera> camera;
    Vector3f background_color;
    Vector3f ambient_light;
    std::vector<std::unique_ptr<Light>> lights;
    // The last Materials section's table; tables it replaced stay in retired_materials,
    // since objects read before it point into them. The objects are declared after the
    // materials, so they go first.
    std::vector<std::unique_ptr<Material>> materials;
    std::vector<std::unique_ptr<Material>> retired_materials;
    std::unique_ptr<Group> group;
};
