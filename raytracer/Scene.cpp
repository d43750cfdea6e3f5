/*
 * Sets a new scene's default colours and gives index-checked access to its lights and materials.
 */
#include "Scene.h"

#include "Camera.h"
#include "Group.h"
#include "Light.h"
#include "Material.h"
#include "Stop.h"

Scene::Scene() : background_color(0.5f, 0.5f, 0.5f), ambient_light(0.0f, 0.0f, 0.0f) {}

// Defaulted here because unique_ptr needs the complete Camera, Light, Material and Group to delete
// them.
Scene::~Scene() = default;
Scene::Scene(Scene&&) noexcept = default;
Scene& Scene::operator=(Scene&&) noexcept = default;

const Light* Scene::getLight(int i) const
{
    expect(i >= 0 && i < getNumLights(), "i >= 0 && i < num_lights");
    return lights[static_cast<std::size_t>(i)].get();
}

const Material* Scene::getMaterial(int i) const
{
    expect(i >= 0 && i < getNumMaterials(), "i >= 0 && i < num_materials");
    return materials[static_cast<std::size_t>(i)].get();
}

Material* Scene::getMaterial(int i)
{
    // The table owns non-const materials, so the cast only undoes the const overload's return
    // type.
    return const_cast<Material*>(static_cast<const Scene&>(*this).getMaterial(i));
}
