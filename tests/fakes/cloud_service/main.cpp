// torvex-fake-cloud: the stand-in cloud service for shell checks.

#include <memory>

#include "tests/fakes/cloud_service/cloud_model.h"

int main(int argc, char** argv) {
  return torvex::fakes::run_fake_program(
      argc, argv, "torvex-fake-cloud", [](torvex::fakes::FakeServer& server) {
        return std::static_pointer_cast<void>(std::make_shared<torvex::fakes::FakeCloud>(server));
      });
}
