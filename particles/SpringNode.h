#ifndef SPRINGNODE_H
#define SPRINGNODE_H

// One end's view of a spring. Every spring is stored twice, once in the list
// of each end, so a particle's forces need only its own list.
struct SpringNode {
    int fromIndex; // the particle whose list holds this record
    int toIndex;   // the particle at the other end
    float stiffness;
    float restLength;
};

#endif
