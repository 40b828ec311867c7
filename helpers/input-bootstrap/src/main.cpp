/*
 * Hands the embedded helper images to the bootstrap and returns its exit code.
 */
#include "helpers/input-bootstrap/images/helper_images.h"
#include "helpers/input-bootstrap/src/bootstrap.h"

int main() { return torvex::input_host::bootstrap_main(torvex::input_host::helper_images()); }
