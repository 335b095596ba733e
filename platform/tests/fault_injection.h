// Fault injection into the stand-in platform: this test program defines every platform function
// the module calls; each passes the call on to the stand-in, unless a fault is armed for it, in
// which case the platform does nothing and the call returns the fault's result or throws.
#pragma once

#include <string>

struct Fault {
    std::string call;    // e.g. "VLIBServiceStart"; empty: no fault
    int occurrence = 1;  // the how-manieth call of it fails
    bool throws = false;
    int result = -1;
};

// Arms a fault, and counts calls anew.
void ArmFault(const Fault& fault);
