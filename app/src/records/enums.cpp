#include "app/src/records/enums.h"
