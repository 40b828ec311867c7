#include "core/src/log/log.h"
