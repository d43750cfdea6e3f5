#pragma once

#include <string>

// A fault that ends the simulator. The library throws it; only the program's top level
// (main.cpp) prints the message on standard output and ends the process with the status,
// so tests can look at the fault instead of dying with it.
struct SimulationStop {
    std::string message; // printed as is, followed by a newline
    int status = 255;
};
