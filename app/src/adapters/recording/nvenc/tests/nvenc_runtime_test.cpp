// Misuse of the NVENC stand-in fails with the status a driver gives, so the
// session's mistakes cannot pass silently in tests.

#include <functional>

#include "app/src/adapters/recording/nvenc/tests/nvenc_fixture.h"
#include "nvenc/api.h"
#include "nvenc/session.h"

namespace torvex::adapters::recording::nvenc {
namespace {

// Holds an open but not yet initialised encoder and a set of valid parameter structs. A test
// copies one of them and spoils a single field, so the status it gets back can only come from that
// field.
class NvencRuntimeTest : public testing::NvencMachine {
 protected:
  void SetUp() override {
    // The base comes first because the encoder is opened on the device_ it creates.
    NvencMachine::SetUp();
    auto opened = ::torvex::nvenc::NvencSession::open_d3d11(*device_);
    ASSERT_TRUE(opened);
    encoder_ = *opened;
    f_ = encoder_->functions();
    h_ = encoder_->handle();
    // The outer struct and the config nested in it each carry a version of their own, and both are
    // set before the call that fills the preset.
    preset_.version = kNvencPresetConfigVersion;
    preset_.preset_cfg.version = kNvencConfigVersion;
    ASSERT_EQ(f_.get_encode_preset_config_ex(h_, kNvencCodecH264Guid, kNvencPresetP3Guid,
                                             kNvencTuningLowLatency, &preset_),
              0);
    config_ = preset_.preset_cfg;
    init_.version = kNvencInitializeParamsVersion;
    init_.encode_guid = kNvencCodecH264Guid;
    init_.preset_guid = kNvencPresetP3Guid;
    // The same 64x64 as the textures in the tests and the input size in picture().
    init_.encode_width = init_.max_encode_width = 64;
    init_.encode_height = init_.max_encode_height = 64;
    init_.frame_rate_num = 30;
    init_.frame_rate_den = 1;
    // Points at the member, so copies of init_ share config_ unless they set a pointer of their
    // own.
    init_.encode_config = &config_;
    init_.tuning_info = kNvencTuningLowLatency;
    init_.buffer_format = kNvencBufferFormatArgb;
  }

  void TearDown() override {
    // Lets go of the encoder before the base puts the default script back; f_ and h_ came from it
    // and are not used afterwards.
    encoder_.reset();
    NvencMachine::TearDown();
  }

  // Kept out of SetUp because the misuse test needs an encoder that has not been initialised. Its
  // assertions leave this function only, not the calling test.
  void initialize() {
    ASSERT_EQ(f_.initialize_encoder(h_, &init_), 0);
    NvencCreateBitstreamBuffer buffer{kNvencCreateBitstreamBufferVersion, nullptr};
    ASSERT_EQ(f_.create_bitstream_buffer(h_, &buffer), 0);
    bitstream_ = buffer.bitstream_buffer;
  }

  // `version` can be overridden to provoke a version error. The status is returned unchecked, and
  // `registered` is written on failure too, so the caller must look at the status first.
  NvencStatus register_texture(platform::d3d11::Texture2D* texture, void** registered,
                               std::uint32_t version = kNvencRegisterResourceVersion) {
    NvencRegisterResource r{};
    r.version = version;
    r.resource_type = kNvencResourceTypeDirectX;
    r.width = texture->desc().width;
    r.height = texture->desc().height;
    r.resource_to_register = texture;
    r.buffer_format = kNvencBufferFormatArgb;
    NvencStatus status = f_.register_resource(h_, &r);
    *registered = r.registered_resource;
    return status;
  }

  // Call initialize() first, since bitstream_ is null until then. `input` should be the mapped
  // resource; passing the registered handle instead is how a test provokes the not-mapped error.
  NvencPicParams picture(void* input) const {
    NvencPicParams p{};
    p.version = kNvencPicParamsVersion;
    p.input_width = p.input_height = 64;
    p.input_buffer = input;
    p.output_bitstream = bitstream_;
    p.buffer_format = kNvencBufferFormatArgb;
    p.picture_struct = kNvencPictureStructFrame;
    return p;
  }

  std::shared_ptr<::torvex::nvenc::NvencEncoder> encoder_;
  NvencFunctionList f_{};
  void* h_ = nullptr;
  NvencPresetConfig preset_{};
  NvencConfig config_{};
  NvencInitializeParams init_{};
  void* bitstream_ = nullptr;
};

// The cases run in table order on one encoder. Both initialize calls are refused, so the encoder
// is still uninitialised when the bitstream case runs; a successful initialize placed earlier
// would break that case.
TEST_F(NvencRuntimeTest, MisuseFailsWithTheDriversStatus) {
  // The call is stored as a function so that it runs inside the loop, under its own trace, and not
  // while the table is built. The lambdas capture locals by reference, which is fine as the table
  // does not outlive them.
  struct Case {
    std::string what;
    std::function<NvencStatus()> call;
    NvencStatus expected;
  };
  // A second device on the same adapter: the foreign texture differs from the good one only in the
  // device that owns it.
  auto other_device = make_device();
  auto texture = frame(64, 64, 0);
  auto foreign = frame(64, 64, 0, other_device.get());
  const std::vector<Case> cases = {
      {"preset config version",
       [&] {
         NvencPresetConfig wrong = preset_;
         wrong.version = kNvencConfigVersion;
         return f_.get_encode_preset_config_ex(h_, kNvencCodecH264Guid, kNvencPresetP3Guid,
                                               kNvencTuningLowLatency, &wrong);
       },
       kNvencErrInvalidVersion},
      {"initialize version",
       [&] {
         NvencInitializeParams wrong = init_;
         wrong.version = kNvencPicParamsVersion - 1;
         return f_.initialize_encoder(h_, &wrong);
       },
       kNvencErrInvalidVersion},
      {"config version",
       [&] {
         // Only the nested config is wrong here; the outer struct keeps its valid version, so the
         // error shows that the nested version is checked as well.
         NvencConfig wrong_config = config_;
         wrong_config.version = kNvencPresetConfigVersion;
         NvencInitializeParams wrong = init_;
         wrong.encode_config = &wrong_config;
         return f_.initialize_encoder(h_, &wrong);
       },
       kNvencErrInvalidVersion},
      {"bitstream before initialize",
       [&] {
         NvencCreateBitstreamBuffer buffer{kNvencCreateBitstreamBufferVersion, nullptr};
         return f_.create_bitstream_buffer(h_, &buffer);
       },
       kNvencErrNotInitialized},
      {"register version",
       [&] {
         void* r = nullptr;
         return register_texture(texture.get(), &r, kNvencMapInputResourceVersion);
       },
       kNvencErrInvalidVersion},
      {"foreign texture",
       [&] {
         void* r = nullptr;
         return register_texture(foreign.get(), &r);
       },
       kNvencErrResourceRegisterFailed},
      {"map unregistered",
       [&] {
         // Passes the texture itself where the handle from registration belongs. The unregister
         // case below makes the same mistake.
         NvencMapInputResource map{kNvencMapInputResourceVersion, texture.get(), nullptr, 0};
         return f_.map_input_resource(h_, &map);
       },
       kNvencErrResourceNotRegistered},
      {"unregister unknown", [&] { return f_.unregister_resource(h_, texture.get()); },
       kNvencErrResourceNotRegistered},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message; with EXPECT the remaining cases still run.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.expected);
  }
}

// Walks one picture through register, map, encode, lock, unlock, unmap and unregister, and tries a
// wrong call at several stages. The correct calls that follow succeed, so a refused call leaves
// the state as it was.
TEST_F(NvencRuntimeTest, EncodingNeedsAMappedInputAndAnUnlockedBuffer) {
  initialize();
  auto texture = frame(64, 64, 0);
  void* registered = nullptr;
  ASSERT_EQ(register_texture(texture.get(), &registered), 0);
  // Registered but not yet mapped, so the handle exists and only the mapping is lacking.
  auto unmapped = picture(registered);
  EXPECT_EQ(f_.encode_picture(h_, &unmapped), kNvencErrResourceNotMapped);

  NvencMapInputResource map{kNvencMapInputResourceVersion, registered, nullptr, 0};
  ASSERT_EQ(f_.map_input_resource(h_, &map), 0);
  EXPECT_EQ(f_.unregister_resource(h_, registered), kNvencErrInvalidCall) << "still mapped";
  auto wrong_version = picture(map.mapped_resource);
  wrong_version.version = kNvencLockBitstreamVersion;
  EXPECT_EQ(f_.encode_picture(h_, &wrong_version), kNvencErrInvalidVersion);
  auto good = picture(map.mapped_resource);
  // Asks for an IDR with parameter sets, which the picture type read from the locked bitstream
  // confirms below.
  good.encode_pic_flags = kNvencPicFlagForceIdr | kNvencPicFlagOutputSpsPps;
  ASSERT_EQ(f_.encode_picture(h_, &good), 0);

  NvencLockBitstream lock{};
  lock.version = kNvencLockBitstreamVersion;
  lock.output_bitstream = bitstream_;
  ASSERT_EQ(f_.lock_bitstream(h_, &lock), 0);
  EXPECT_GT(lock.bitstream_size_in_bytes, 0u);
  EXPECT_EQ(lock.picture_type, kNvencPictureTypeIdr);
  // The same parameters succeeded a moment ago and the input is still mapped, so the locked output
  // buffer is the only thing in the way.
  EXPECT_EQ(f_.encode_picture(h_, &good), kNvencErrLockBusy);
  ASSERT_EQ(f_.unlock_bitstream(h_, bitstream_), 0);
  EXPECT_EQ(f_.unlock_bitstream(h_, bitstream_), kNvencErrInvalidCall);
  // Release order matters: unregistering was refused above while the mapping existed, so the unmap
  // goes first. The repeated unmap fails because the first one already ended the mapping.
  ASSERT_EQ(f_.unmap_input_resource(h_, map.mapped_resource), 0);
  EXPECT_EQ(f_.unmap_input_resource(h_, map.mapped_resource), kNvencErrResourceNotMapped);
  EXPECT_EQ(f_.unregister_resource(h_, registered), 0);
  EXPECT_EQ(f_.destroy_bitstream_buffer(h_, bitstream_), 0);
}

}  // namespace
}  // namespace torvex::adapters::recording::nvenc
