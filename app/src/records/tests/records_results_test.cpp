/*
 * Fixes the JSON text of the result records: recording status and configuration, clips, games,
 * sync state, storage, devices and captions. Tests fill a record, pass it through compact() and
 * compare the string with a literal or a golden file, so field order, key style and the treatment
 * of absent values are all part of what is checked. Absent values follow two rules depending on
 * the field: some are written as null, others leave their key out. The remaining tests cover the
 * failure on undecodable paths and the sort order of installed games.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/src/records/results_captions.h"
#include "app/src/records/results_clips.h"
#include "app/src/records/results_cloud_sync.h"
#include "app/src/records/results_games.h"
#include "app/src/records/results_recording.h"
#include "app/src/records/results_status.h"
#include "app/src/records/results_storage.h"
#include "app/src/records/tests/records_test_support.h"

namespace torvex::records {
namespace {

using testing::golden;

// Serialises a value and returns its text. On failure it records the error and returns an empty
// string, so the caller's comparison fails too instead of reading an empty result. EXPECT is
// needed here because the ASSERT macros return without a value and cannot be used in a function
// that returns one.
template <typename T>
std::string compact(const T& v) {
  auto text = json::to_text(v);
  EXPECT_TRUE(text) << text.error();
  return text.value_or("");
}

// Gives a configuration whose audio part is left at its defaults; the "mode":"system" and
// "track_layout":"mixed" expected below come from there. Tests that need the same configuration
// twice call this again and rely on equal results.
RecordingSessionConfig session_config() {
  RecordingSessionConfig c;
  c.source_id = "window:42";
  c.mode = BackendCaptureMode::Window;
  c.target_fps = 60;
  c.resolution = {1920, 1080};
  c.bitrate_mbps = 20;
  c.buffer_seconds = 30;
  c.encoder = EncoderPreference::MediaFoundation;
  c.codec = VideoCodecPreference::Hevc;
  c.segment_seconds = 2;
  c.storage_mode = RecordingStorageMode::Disk;
  c.capture_method = CaptureMethod::Dxgi;
  return c;
}

TEST(RecordsResultsRecording, StatusLeavesOutAbsentDiagnosticsAndConfig) {
  // Both absence rules show in one record: source_id, started_at and mode are written as null,
  // while capture_diagnostics and active_config have no key at all until they are set.
  EXPECT_EQ(
      compact(RecordingStatus{}),
      R"({"active":false,"source_id":null,"started_at":null,"mode":null,"buffered_seconds":0})");

  RecordingStatus running;
  running.active = true;
  running.source_id = "window:42";
  // The tuple is year, day of the year, hour, minute, second, nanosecond, then offset hours,
  // minutes and seconds. Day 348 of 2026 is 14 December, since 334 days come before that month. It
  // is written as a plain array of nine numbers.
  running.started_at = json::TimeTuple{2026, 348, 6, 4, 33, 0, 0, 0, 0};
  running.mode = BackendCaptureMode::Window;
  running.buffered_seconds = 12;
  running.active_config = session_config();
  const std::string text = compact(running);
  // The configuration is serialised alone and then pasted into the expected status, which shows
  // that nesting does not change its text.
  const std::string config = compact(session_config());
  EXPECT_EQ(text,
            R"({"active":true,"source_id":"window:42","started_at":[2026,348,6,4,33,0,0,0,0],)"
            R"("mode":"window","buffered_seconds":12,"active_config":)" +
                config + "}");
  // The two checks on the start and end leave the middle of the audio object open, so a change
  // there is not caught by them.
  EXPECT_TRUE(config.starts_with(
      R"({"source_id":"window:42","mode":"window","target_fps":60,"resolution":{"width":1920,"height":1080},)"
      R"("bitrate_mbps":20,"buffer_seconds":30,"encoder":"media_foundation","codec":"hevc",)"
      R"("segment_seconds":2,"storage_mode":"disk","audio":{"mode":"system",)"))
      << config;
  EXPECT_TRUE(config.ends_with(R"("track_layout":"mixed"},"capture_method":"dxgi"})")) << config;

  // These values are positional, so a new member in the middle of the struct would shift the ones
  // after it. Source and texture share 2560x1440; the output is smaller, in line with the
  // downscale flag.
  running.capture_diagnostics = CaptureDiagnostics{
      2560, 1440, 2560, 1440, 1920, 1080, true, false, "video_processor", "nvenc", true};
  const std::string with_diag = compact(running);
  // The searched text runs from buffered_seconds to the opening of active_config, which pins the
  // place of the diagnostics between them as well as their content.
  EXPECT_NE(with_diag.find(R"("buffered_seconds":12,"capture_diagnostics":{"source_width":2560,)"
                           R"("source_height":1440,"texture_width":2560,"texture_height":1440,)"
                           R"("output_width":1920,"output_height":1080,"downscale_active":true,)"
                           R"("wgc_padding_active":false,"downscale_path":"video_processor",)"
                           R"("encoder":"nvenc","avoids_3d_shader_path":true},"active_config":{)"),
            std::string::npos)
      << with_diag;

  // Both forms read back, keys left out or given.
  for (const auto& status : {RecordingStatus{}, running}) {
    auto back = json::from_text<RecordingStatus>(compact(status));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, status);
  }
}

// A clip with most of its fields filled. The title holds quotes to exercise escaping, and the
// creation time has a fraction ending in zeros, 759333300 ns, which a text form can shorten.
// share_expires_at stays unset so that a test can add it to a copy. Editing a value here also
// means updating both golden files.
LibraryClip sample_clip() {
  LibraryClip clip;
  clip.id = "0190a6e2-7c3b-7d4e-8f00-0123456789ab";
  clip.title = "Ace \"clutch\"";
  clip.source_name = "Game";
  clip.duration_seconds = 30;
  clip.size_bytes = 31457280;
  clip.width = 1920;
  clip.height = 1080;
  clip.fps = 60;
  clip.codec = "h264";
  clip.container = "mp4";
  clip.created_at = {2026, 147, 16, 16, 36, 759333300, 0, 0, 0};
  clip.updated_at = {2026, 348, 6, 4, 33, 0, 0, 0, 0};
  clip.starred = true;
  clip.tags = {"ranked", "ace"};
  clip.local_path = "/home/u/clips/ace.mp4";
  clip.cloud_state = CloudState::Synced;
  clip.remote_clip_id = "0190a6e2-0000-7000-8000-000000000001";
  clip.remote_key = "library/u/ace.mp4";
  clip.share_url = "https://torvexd.app/c/tok";
  clip.view_count = 7;
  clip.thumb_url = "thumbs/ace.jpg";
  clip.audio_track_labels = {"Game", "Mic"};
  return clip;
}

TEST(RecordsResultsClips, BothClipFormsCarryTheSameKeysInOrder) {
  const LibraryClip clip = sample_clip();
  // LibraryClip holds its times as tuples; to_clip_record turns them into text. The two outputs
  // therefore have a golden file each.
  EXPECT_EQ(compact(clip), golden("records_library_clip.json"));
  EXPECT_EQ(compact(to_clip_record(clip)), golden("records_clip_record.json"));

  LibraryClip expiring = clip;
  expiring.share_expires_at = json::TimeTuple{2027, 1, 0, 0, 0, 0, 1, 0, 0};
  // The conversion keeps the clock time and its offset: midnight with an offset of one hour stays
  // 00:00:00+01:00 and is not moved to 23:00 UTC of the previous day.
  EXPECT_EQ(to_clip_record(expiring).share_expires_at, "2027-01-01T00:00:00+01:00");

  for (const std::string& text : {compact(clip), compact(to_clip_record(clip))}) {
    // auto takes a copy of the object, which is necessary because the parse result is a temporary
    // that is gone after this statement. The shared count of 24 catches a field added to or
    // dropped from one form alone.
    auto keys = json::parse(text)->as_object();
    EXPECT_EQ(keys.size(), 24u);
  }
}

TEST(RecordsResultsClips, SavedClipFailsWholeOnANonUtf8Path) {
  SavedClip clip;
  clip.id = "c1";
  clip.title = "Clip";
  clip.local_path = "/tmp/bundle";
  clip.artifact_kind = ClipArtifactKind::SegmentBundle;
  clip.segment_paths = {"/tmp/bundle/seg_0001.h264"};
  clip.duration_seconds = 30;
  clip.size_bytes = 1024;
  clip.captured_at = {2026, 348, 6, 4, 33, 0, 0, 0, 0};
  clip.source_id = "monitor:0";
  clip.source_name = "Display 1";
  clip.resolution = {1920, 1080};
  clip.fps = 60;
  clip.codec = "h264";
  clip.container = "bundle";
  // An empty label list is written as [] and not left out, and the capture time is the nine-number
  // array rather than date text.
  EXPECT_EQ(
      compact(clip),
      R"({"id":"c1","title":"Clip","local_path":"/tmp/bundle","artifact_kind":"segment_bundle",)"
      R"("segment_paths":["/tmp/bundle/seg_0001.h264"],"duration_seconds":30,"size_bytes":1024,)"
      R"("captured_at":[2026,348,6,4,33,0,0,0,0],"source_id":"monitor:0",)"
      R"("source_name":"Display 1","resolution":{"width":1920,"height":1080},"fps":60,)"
      R"("codec":"h264","container":"bundle","audio_track_labels":[]})");

  SavedClip bad_local = clip;
  // The byte 0xFF never occurs in UTF-8. The escape ends at the dot; a hex digit right after it
  // would be read as part of the escape.
  bad_local.local_path = "/tmp/\xff.mp4";
  SavedClip bad_segment = clip;
  // 0xC3 opens a two-byte sequence and must be followed by a byte from 0x80 to 0xBF, but '(' is
  // 0x28. This bad path comes after a good one, so the list has to be checked beyond its first
  // element.
  bad_segment.segment_paths.push_back("/tmp/bundle/\xc3(.h264");
  for (const auto& c : {bad_local, bad_segment}) {
    auto text = json::to_text(c);
    // One bad path gives an error and no text at all, instead of replacement characters that would
    // no longer name the file on disk.
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "path contains invalid UTF-8 characters");
  }
}

TEST(RecordsResultsGames, InstalledGamesSortByFoldedNameThenLauncherThenPath) {
  auto game = [](std::string id, std::string name, std::string launcher, std::string path) {
    return InstalledGame{std::move(id), std::move(name), std::move(launcher), std::move(path)};
  };
  struct Case {
    std::vector<InstalledGame> games;
    std::vector<std::string> order;  // ids
  };
  // Names are compared with ASCII letters folded to lower case. In the first case "A" and "a" tie
  // on name, launcher and path, and 2 stays ahead of 3. A shorter name goes before a longer one
  // that starts with it. The three Doom entries tie on name, so "epic" goes first and the two
  // "steam" ones follow by path, /a before /b. The accented name starts with byte 0xC3, above 'z'
  // (0x7A), so it comes after Zelda.
  const std::vector<Case> cases = {
      {{game("1", "b", "steam", "/g"), game("2", "A", "steam", "/g"),
        game("3", "a", "steam", "/g")},
       {"2", "3", "1"}},
      {{game("1", "Game 2", "x", "/"), game("2", "Game", "x", "/")}, {"2", "1"}},
      {{game("1", "Zed", "x", "/"), game("2", "apex", "x", "/"), game("3", "_under", "x", "/")},
       {"3", "2", "1"}},  // '_' sorts after 'A'-'Z' but before the folded 'a'
      {{game("1", "Doom", "steam", "/b"), game("2", "DOOM", "epic", "/z"),
        game("3", "doom", "steam", "/a")},
       {"2", "3", "1"}},
      {{game("1", "\xc3\x89lan", "x", "/"), game("2", "Zelda", "x", "/")}, {"2", "1"}},
  };
  for (const auto& c : cases) {
    // The sort works in place and the case is const, so it gets a copy.
    auto games = c.games;
    sort_installed_games(games);
    std::vector<std::string> ids;
    for (const auto& g : games) ids.push_back(g.id);
    EXPECT_EQ(ids, c.order);
  }
}

TEST(RecordsResultsSmall, AbsentOptionalsAreWrittenAsNull) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // Four members are given and the rest keep their defaults, which appear in the expected text as
  // false, 0, null or an empty list.
  BackendCaptureSource monitor{"monitor:0", BackendCaptureKind::Monitor, "Display 1", "1920x1080"};
  CloudSyncStatus status;
  status.enabled = true;
  status.queued = 1;
  // The list stops at updatedAtMs, so nextAttemptAtMs and lastError remain empty and are written
  // as null.
  status.jobs.push_back(CloudSyncJob{"c1", CloudSyncJobState::Queued, CloudSyncJobReason::Automatic,
                                     0, std::nullopt, 0, std::nullopt, 5, 6});
  HardwareEncoderInfo encoder{EncoderPreference::Nvenc,
                              EncoderBackend::Nvenc,
                              GpuVendor::Nvidia,
                              "NVIDIA NVENC",
                              true,
                              true,
                              std::nullopt,
                              {VideoCodecPreference::H264, VideoCodecPreference::Hevc},
                              {}};
  // Key style belongs to the record: storage, sync and caption records use camelCase, while
  // capture sources, encoders and audio devices use snake_case. The disk total is the largest
  // 64-bit unsigned value and must keep all its digits; passing through a double would round it to
  // 18446744073709551616. A speaker of -1 shows that this field is signed.
  const std::vector<Case> cases = {
      {"input host", compact(InputHostStatus{true, false, false, true, false, std::nullopt}),
       R"({"installed":true,"updateRequired":false,"legacyTasks":false,"enabled":true,"active":false,"error":null})"},
      {"storage location",
       compact(StorageLocation{"loc-1", "/mnt/x", "X", true, false, false, 2, 10}),
       R"({"id":"loc-1","path":"/mnt/x","label":"X","isActive":true,"isDefault":false,)"
       R"("available":false,"clipCount":2,"usedBytes":10,"freeBytes":null,"totalBytes":null})"},
      {"storage move", compact(StorageMoveProgress{true, 3, 1, 0, "Clip", "loc-2", false}),
       R"({"active":true,"total":3,"completed":1,"failed":0,"currentTitle":"Clip",)"
       R"("destinationId":"loc-2","done":false,"lastError":null})"},
      {"monitor source", compact(monitor),
       R"({"id":"monitor:0","kind":"monitor","name":"Display 1","subtitle":"1920x1080",)"
       R"("recognized":false,"process_id":null,"process_name":null,"executable_path":null,)"
       R"("confidence":0,"reasons":[]})"},
      {"sync status", compact(status),
       R"({"enabled":true,"running":false,"pausedReason":null,"queued":1,"uploading":0,"failed":0,)"
       R"("jobs":[{"clipId":"c1","state":"queued","reason":"automatic","attempts":0,)"
       R"("bytesTotal":null,"bytesUploaded":0,"startedAtMs":null,"createdAtMs":5,"updatedAtMs":6,)"
       R"("nextAttemptAtMs":null,"lastError":null}],"lastCompletedClipId":null,)"
       R"("lastCompletedAtMs":null,"lastError":null})"},
      {"encoder", compact(encoder),
       R"({"preference":"nvenc","runtime":"nvenc","vendor":"nvidia","display_name":"NVIDIA NVENC",)"
       R"("available":true,"zero_copy":true,"dynamic_library":null,"supported_codecs":["h264","hevc"],)"
       R"("notes":[]})"},
      {"capabilities", compact(CapabilityReport{"wgc", true, true, "wgc", "sim", {"n"}, {}}),
       R"({"capture_api":"wgc","os_capture_supported":true,"implemented_capture_supported":true,)"
       R"("active_backend":"wgc","sdk":"sim","notes":["n"],"hardware_encoders":[]})"},
      {"microphone", compact(AudioInputDevice{"{0.0.1}", "Mic", true}),
       R"({"id":"{0.0.1}","name":"Mic","is_default":true})"},
      {"diagnostics",
       compact(diagnostics::DiagnosticsContext{"s", "0.8.0", "stable", false, true, false, "linux",
                                               "x86_64"}),
       R"({"sessionId":"s","appVersion":"0.8.0","releaseChannel":"stable","elevated":false,)"
       R"("webviewHardwareAcceleration":true,"startMinimized":false,"os":"linux","arch":"x86_64"})"},
      {"upgrade", compact(UpgradeStatus{false, std::nullopt, "0.8.0"}),
       R"({"required":false,"minimumVersion":null,"currentVersion":"0.8.0"})"},
      {"disk", compact(DiskUsage{18446744073709551615u, 1, 2}),
       R"({"totalBytes":18446744073709551615,"freeBytes":1,"usedBytes":2})"},
      {"words", compact(std::vector<WordStamp>{{"hi", 0, 250}}),
       R"([{"text":"hi","startMs":0,"endMs":250}])"},
      {"speakers", compact(std::vector<SpeakerSegment>{{0, 900, -1}}),
       R"([{"startMs":0,"endMs":900,"speaker":-1}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
}

}  // namespace
}  // namespace torvex::records
