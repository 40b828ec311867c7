/*
 * Starts the collector and returns its exit code to the system.
 */
#include "helpers/input-host/src/collector.h"

int main() { return torvex::input_host::collector_main(); }
