// When a model file on disk is trusted, and the folder and pins it uses.

#include "app/src/commands/transcribe/model_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_home.h"

namespace torvex::commands::transcribe {
namespace {

namespace fs = std::filesystem;

// sha256 of the 100 bytes "aaaa...a".
constexpr std::string_view kHundredA =
    "2816597888e4a0d3a36b82b83316ab32680eb8f00f8cd3b904d681246d285a0e";

// Each row changes one property from the first, accepted one, so a failure names the rule that
// broke. The size is a lower bound that includes its own value: a 100-byte file passes with 100
// and fails with 101. Links are followed, so a link to a good file counts as that file.
TEST(ModelFileIsValid, OnlyARegularFileOfTheSizeAndDigestIsTrusted) {
  test_support::ScopedTempHome home("torvex-model-files", false);
  const fs::path dir = home.root();
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before anything reads it.
  std::ofstream(dir / "good") << std::string(100, 'a');
  // Still 100 bytes long, so the size test passes and only the digest can refuse it.
  std::ofstream(dir / "flipped") << std::string(99, 'a') << 'b';
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "good", dir / "link");
  fs::create_symlink(dir / "absent", dir / "dangling");
  struct Row {
    const char* name;
    std::uint64_t min_size;
    std::string_view digest;
    bool trusted;
  };
  // The folder, the dangling link and the absent name ask for a minimum of 0, so their refusal
  // cannot come from the size limit.
  for (const auto& row : {Row{"good", 100, kHundredA, true}, Row{"good", 101, kHundredA, false},
                          Row{"good", 100, "", false}, Row{"good", 100, kHundredA.substr(1), false},
                          Row{"flipped", 100, kHundredA, false}, Row{"folder", 0, kHundredA, false},
                          Row{"link", 100, kHundredA, true}, Row{"dangling", 0, kHundredA, false},
                          Row{"absent", 0, kHundredA, false}}) {
    EXPECT_EQ(model_file_is_valid(dir / row.name, row.min_size, row.digest), row.trusted)
        << row.name << " min " << row.min_size << " digest " << row.digest;
  }
}

TEST(ModelPins, TheManifestPinsAFileAndTheFolderIsUnderTheConfigHome) {
  test_support::ScopedTempHome home("torvex-model-pins", false);
  EXPECT_EQ(whisper_model_path().value(),
            home.root() / "config" / "app.torvexd.desktop" / "whisper" / kWhisperModelFile);
  EXPECT_FALSE(model_pin(kWhisperModelFile).configured()) << "nothing is pinned in this build";
  EXPECT_EQ(not_configured_text(kWhisperModelFile),
            "caption model is not configured in this build: ggml-base.en-q5_1.bin");

  // The remote name differs from the local one on purpose: the address must end in remote.bin,
  // while the lookup goes by the file field.
  const auto manifest = home.root() / "manifest.json";
  std::ofstream(manifest) << R"([{"file":"ggml-base.en-q5_1.bin","host":"models.example",)"
                          << R"("account":"acct","repository":"repo","revision":")"
                          << std::string(40, 'f') << R"(","remote":"remote.bin","sha256":")"
                          << kHundredA << R"(","size":100}])";
  ::setenv("TORVEX_CAPTION_MODEL_MANIFEST", manifest.c_str(), 1);
  // Both lookups run while the variable is set. It is cleared before the checks, and the pin keeps
  // the values it has read.
  auto pin = model_pin(kWhisperModelFile);
  auto other = model_pin("nemo_en_titanet_small.onnx");
  ::unsetenv("TORVEX_CAPTION_MODEL_MANIFEST");
  EXPECT_TRUE(pin.configured());
  EXPECT_EQ(pin.url(),
            "https://models.example/acct/repo/resolve/" + std::string(40, 'f') + "/remote.bin");
  EXPECT_EQ(pin.size, 100u);
  EXPECT_FALSE(other.configured()) << "a file the manifest leaves out stays unpinned";
}

}  // namespace
}  // namespace torvex::commands::transcribe
