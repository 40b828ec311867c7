#pragma once
// Finding encoder transforms: MFTEnum2 over the simulated machine's
// encoders (platform/media_foundation/sim.h) and the activation objects it
// returns.

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "platform/media_foundation/media_foundation.h"
#include "platform/media_foundation/sim.h"
#include "platform/media_foundation/transform.h"

namespace torvex::platform::media_foundation {

/// MFT_REGISTER_TYPE_INFO.
struct RegisterTypeInfo {
  Guid major_type;
  Guid subtype;
};

/// IMFActivate: the attributes of one transform (friendly name, CLSID,
/// vendor id, URL, each optional) and the transform it activates.
class Activate : public Attributes {
 public:
  explicit Activate(sim::media_foundation::Encoder encoder);
  /// The scripted failure, or a new transform (the same one until shut down).
  std::expected<std::shared_ptr<Transform>, Error> activate_object();
  /// Shuts the transform down and drops the activation's reference.
  std::expected<void, Error> shutdown_object();

 private:
  sim::media_foundation::Encoder encoder_;
  std::shared_ptr<Transform> transform_;
};

/// MFTEnum2 for one category, input and output type, flags and optional
/// attribute store (MFT_ENUM_ADAPTER_LUID picks the hardware of one adapter).
std::expected<std::vector<std::shared_ptr<Activate>>, Error> mft_enum2(
    const Guid& category, std::uint32_t flags, const RegisterTypeInfo* input,
    const RegisterTypeInfo* output, const Attributes* attributes);

}  // namespace torvex::platform::media_foundation
