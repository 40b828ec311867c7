#include "core/src/json/value.h"
