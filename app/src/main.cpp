/*
 * Hands control to `torvex::app::run` and returns its result as the process exit code.
 */
#include "app/src/app/run.h"

int main() { return torvex::app::run(); }
