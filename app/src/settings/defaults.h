#pragma once
// The built-in settings: the voice-chat applications every new install
// mixes in, and the full default settings document.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/records/app_config.h"

namespace torvex::settings {

struct VoiceChatApp {
  std::string_view process_name;
  std::string_view label;
};

/// The built-in voice-chat applications, in the order the mix lists them.
inline constexpr std::array<VoiceChatApp, 3> kDefaultVoiceChatApps{{
    {"Discord.exe", "Discord"},
    {"ts3client_win64.exe", "TeamSpeak 3"},
    {"TeamSpeak.exe", "TeamSpeak"},
}};

/// The process names of kDefaultVoiceChatApps, in table order.
std::vector<std::string> builtin_process_names();

/// One enabled row at volume 100 per kDefaultVoiceChatApps entry.
records::AudioApplicationMixConfig builtin_mix_row(const VoiceChatApp& app);
std::vector<records::AudioApplicationMixConfig> builtin_mix_rows();

/// The default settings document; it passes `normalize` unchanged.
records::AppConfig defaults();

}  // namespace torvex::settings
