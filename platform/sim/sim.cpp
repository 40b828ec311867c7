#include "platform/sim/sim.h"
