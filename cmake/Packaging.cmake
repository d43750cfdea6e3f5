# `cpack -G DEB` in the build folder: one Debian package with everything `cmake --install`
# puts in place, under /usr. dpkg-shlibdeps (dpkg-dev) works out the run-time dependencies
# from the programs themselves: libpng and libjpeg, and freeglut and the GL libraries for the
# simulator.
set(TOOLKIT_PACKAGE_CONTACT "Graphics toolkit maintainers <maintainers@graphics-toolkit.invalid>"
    CACHE STRING "Maintainer named in the packages")

set(CPACK_PACKAGE_NAME graphics-toolkit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TOOLKIT_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "ray tracer, mass-spring simulator and single-precision vector math library")
set(CPACK_PACKAGE_DESCRIPTION
    "raytracer renders scene description files (spheres, planes, triangles and OBJ meshes with \
Phong materials and BMP, PNG or JPEG textures) into PNG, BMP, TGA or PPM images. particles \
animates a particle, a chain and a cloth in an OpenGL window. The vectormath static library, its headers \
and its CMake package (find_package(vectormath CONFIG)) come along, with manual pages, the \
docs and example scenes.")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
