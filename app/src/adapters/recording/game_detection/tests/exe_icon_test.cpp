// Executable icons: the PNG of the extracted pixels, the alpha rule, the
// path length limit, and every icon, bitmap and DC given back whichever
// step fails.
#include "app/src/adapters/recording/game_detection/exe_icon.h"

#include <png.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/adapters/recording/game_detection/game_entries.h"
#include "app/src/commands/library/base64.h"
#include "platform/sim/sim.h"
#include "platform/win32/icons_sim.h"

namespace torvex::adapters::recording::game_detection {
namespace {

namespace isim = platform::sim::win32;

constexpr std::string_view kIconExe = "C:\\Games\\Foo\\foo.exe";

// Holds rgba as four bytes per pixel in the order red, green, blue, alpha, with no padding between
// rows.
struct DecodedIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// The PNG behind a data address, read back with libpng.
std::optional<DecodedIcon> decode_data_url(const std::optional<std::string>& url) {
  // Returns nullopt for a missing address, another prefix, bad base64 or bytes libpng rejects, so
  // one ASSERT_TRUE on the result covers the whole chain from address to pixels.
  constexpr std::string_view prefix = "data:image/png;base64,";
  if (!url || !url->starts_with(prefix)) return std::nullopt;
  auto png = commands::library::decode_base64(std::string_view(*url).substr(prefix.size()));
  if (!png) return std::nullopt;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png->data(), png->size())) return std::nullopt;
  // Must be set before the buffer is sized: PNG_IMAGE_SIZE reads the format, and libpng converts
  // whatever the file holds to these four channels.
  image.format = PNG_FORMAT_RGBA;
  DecodedIcon out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

// The counts are unsigned, so a sum of zero proves that none of the three kinds is left over.
std::size_t live_graphics() { return isim::live_icons() + isim::live_bitmaps() + isim::live_dcs(); }

struct ExeIcons : ::testing::Test {
  platform::sim::ScopedReset reset{isim::reset_icons};
};

TEST_F(ExeIcons, PixelsBecomeAnRgbaPngAndZeroAlphaTurnsOpaque) {
  // Alpha 200 instead of 255 shows that partial alpha passes through: code that forced pixels
  // opaque would fail the comparison below. The second icon has alpha 0 throughout and takes the
  // other branch.
  auto opaque = isim::patterned_icon(std::u16string(u"C:\\Games\\Foo\\foo.exe"), 256, 256, 200);
  auto clear = isim::patterned_icon(u"C:\\Games\\clear.exe", 4, 3, 0);
  isim::set_icons({opaque, clear});

  const auto icon = decode_data_url(executable_icon_data_url(kIconExe));
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 256u);
  EXPECT_EQ(icon->height, 256u);
  // Blue and red swapped; alpha kept when any pixel has some.
  std::vector<std::uint8_t> want = opaque.bgra;
  // Swaps bytes 0 and 2 of each pixel, so BGRA 10,20,30,200 is expected as RGBA 30,20,10,200.
  for (std::size_t i = 0; i < want.size(); i += 4) std::swap(want[i], want[i + 2]);
  EXPECT_TRUE(icon->rgba == want);

  const auto opaque_now = decode_data_url(executable_icon_data_url("C:\\Games\\clear.exe"));
  ASSERT_TRUE(opaque_now);
  // Visits only alpha bytes: the 4 by 3 icon has 48 bytes, so indexes 3, 7 and on to 47 are
  // checked.
  for (std::size_t i = 3; i < opaque_now->rgba.size(); i += 4) {
    ASSERT_EQ(opaque_now->rgba[i], 255) << i;
  }
  EXPECT_EQ(live_graphics(), 0u);
}

TEST_F(ExeIcons, PathsOf259UnitsAtMostAndNoneForSteam) {
  // "C:\" and a name of 256 units with one outside the BMP (two units).
  const std::string name(252, 'n');
  // 3 units for the drive, 252 letters, 2 for the surrogate pair and 2 for ".x" make 259. In UTF-8
  // the same path is 261 bytes, so a limit counted in bytes would wrongly refuse it.
  const std::string path259 = "C:\\" + name + "\xF0\x9F\x8E\xAE.x";
  const std::string path260 = "C:\\" + name + "\xF0\x9F\x8E\xAE.xy";
  std::u16string units259 = u"C:\\" + std::u16string(252, u'n') + u"\U0001F3AE.x";
  ASSERT_EQ(units259.size(), 259u);
  // The 260-unit path has an icon too, so its refusal can only come from the length and not from a
  // file without an icon.
  isim::set_icons({isim::patterned_icon(units259, 2, 2, 255),
                   isim::patterned_icon(units259 + u"y", 2, 2, 255)});
  EXPECT_TRUE(executable_icon_data_url(path259));
  EXPECT_FALSE(executable_icon_data_url(path260));
  EXPECT_FALSE(executable_icon_data_url(""));

  // Both entries name the same executable, which has an icon, so the differing results come from
  // the entry's source. The checks by index rely on the records keeping the input order.
  const std::vector<InstalledGameEntry> entries = {
      {.name = "Steam",
       .install_path = "C:\\S",
       .steam_app_id = "1",
       .exe_path = path259,
       .launcher = "Steam"},
      {.name = "Custom", .install_path = path259, .exe_path = path259, .launcher = "Custom"},
  };
  const auto records = build_installed_game_records(entries);
  EXPECT_FALSE(records[0].icon_data_url);
  EXPECT_TRUE(records[1].icon_data_url);
}

TEST_F(ExeIcons, EveryFailingStepLeavesNoIconAndNothingLive) {
  isim::set_icons({isim::patterned_icon(u"C:\\Games\\Foo\\foo.exe", 8, 8, 255)});
  struct Case {
    isim::IconStep step;
    bool icon;  // the release calls' failures are ignored
  };
  using S = isim::IconStep;
  const std::vector<Case> cases = {
      {S::PrivateExtractIcons, false},
      {S::GetIconInfo, false},
      {S::NoColorBitmap, false},
      {S::GetObject, false},
      {S::GetDc, false},
      {S::GetDibits, false},
      {S::ReleaseDc, true},
      {S::DeleteObject, true},
      {S::DestroyIcon, true},
  };
  // One step fails at a time and is switched back on before the next case. The count must return
  // to zero even where a release call itself reports failure.
  for (const auto& c : cases) {
    isim::fail_icon_step(c.step);
    EXPECT_EQ(executable_icon_data_url(kIconExe).has_value(), c.icon) << static_cast<int>(c.step);
    EXPECT_EQ(live_graphics(), 0u) << static_cast<int>(c.step);
    isim::fail_icon_step(c.step, false);
  }
  EXPECT_FALSE(executable_icon_data_url("C:\\Games\\none.exe")) << "a file without an icon";
  EXPECT_EQ(live_graphics(), 0u);
}

}  // namespace
}  // namespace torvex::adapters::recording::game_detection
