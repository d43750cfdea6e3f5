/*
 * Defines the shared switches with their start values and scales rand() to a float.
 */
#include "Switches.h"

#include <cstdlib>

float g_fStepSize = 0.02f;
bool g_bDebug = false;
int g_iDebugParticle = 0;
bool g_bWind = false;
bool g_bWire = false;
bool g_bSwing = false;

float toUnitFloat(int r)
{
    return (float)r * 4.656613e-10f;
}

float nextFloat()
{
    return toUnitFloat(rand());
}
