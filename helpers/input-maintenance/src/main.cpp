/*
 * Turns the result of maintenance_main into the process exit code.
 */
#include "helpers/input-maintenance/src/maintenance.h"

int main() { return torvex::input_host::maintenance_main(); }
