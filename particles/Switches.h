#ifndef SWITCHES_H
#define SWITCHES_H

// Program-wide settings of the simulator. Only the viewer writes them; the
// systems read them while they evaluate and draw themselves.
extern float g_fStepSize;    // simulated seconds per timer tick
extern bool g_bDebug;        // draw one particle's springs as an overlay
extern int g_iDebugParticle; // the particle of that overlay
extern bool g_bWind;         // random wind on the cloth
extern bool g_bWire;         // cloth drawn as a wireframe
extern bool g_bSwing;        // the cloth's pinned corners swing

// The next value of rand() scaled into [0, 1].
float nextFloat();

// The scaling nextFloat applies to one value of rand(): the float times
// 2^-31, formed in single precision, so values near the top round to 1.
float toUnitFloat(int r);

#endif
