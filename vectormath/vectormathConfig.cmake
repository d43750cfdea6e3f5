# The vectormath package: the static library and its headers as vectormath::vectormath. It
# needs nothing but the C++ standard library.
include(${CMAKE_CURRENT_LIST_DIR}/vectormathTargets.cmake)
