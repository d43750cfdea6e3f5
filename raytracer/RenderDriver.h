#pragma once

// The renderer program: echoes and scans the command line, reads the scene, renders it and
// writes the images. Every fault ends as a message and a non-zero result; nothing here calls
// exit(), so tests can run the whole program in-process.
int runRaytracer(int argc, char** argv);
