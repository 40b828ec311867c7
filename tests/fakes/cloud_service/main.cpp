// torvex-fake-cloud: the stand-in cloud service for shell checks.

#include <memory>

#include "tests/fakes/cloud_service/cloud_model.h"

int main(int argc, char** argv) {
  std::unique_ptr<torvex::fakes::FakeCloud> cloud;
  return torvex::fakes::run_fake_program(argc, argv, "torvex-fake-cloud", [&](torvex::fakes::FakeServer& server) {
    cloud = std::make_unique<torvex::fakes::FakeCloud>(server);
  });
}
