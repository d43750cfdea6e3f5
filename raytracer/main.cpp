/*
 * Hands the command line to runRaytracer, whose result becomes the exit status.
 */
#include "RenderDriver.h"

int main(int argc, char** argv)
{
    return runRaytracer(argc, argv);
}
