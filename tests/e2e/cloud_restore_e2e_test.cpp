// Removing a clip's local or cloud copy and restoring the library from the
// cloud over the bridge, against the stand-in cloud service, with catalog
// rows written and read by sqlite3: one program start for the whole road.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/src/bridge/tests/http_client.h"
#include "app/src/commands/cloud/tests/cloud_answers.h"
#include "core/src/json/value.h"
#include "tests/e2e/e2e_support.h"
#include "tests/fakes/cloud_service/cloud_model.h"
#include "tests/support/private_keyring.h"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;
using commands::cloud::testing::json_answer;

// The number fills the last two digits, so n has to stay between 0 and 99 for the id to keep its
// length: rid(5) ends in 6e05, rid(20) in 6e20. Zero padding also makes text order equal number
// order, which the ORDER BY id checks lean on.
std::string rid(int n) { return fmt::format("0190a1b2-0000-7e5f-8a9b-0c1d2e3f6e{:02d}", n); }

// One clip as the service lists it; `more` holds the keys that vary.
std::string cloud_clip(
    int n, std::string_view backend, std::string_view key,
    std::string_view more = R"("thumb_key":"thumbs/k.jpg","game":"G","width":640)") {
  // The value 200 + n grows with the clip number, so the clips of one list differ in it and have a
  // known order among themselves.
  return commands::cloud::testing::listed_clip(rid(n), backend, key, fmt::format("Cloud {}", n),
                                               200 + n, more);
}

// Tests fill this by position, so the order of the fields matters. id and cloud_state are plain
// text that insert() puts in quotes; the remote and share fields go into the statement as they are
// and must bring their own quotes.
struct Row {
  std::string id;
  std::string cloud_state = "synced";
  std::string remote_clip_id = "NULL";  // SQL text: NULL or a quoted value
  std::string remote_key = "NULL";
  // True makes insert() write real files and point the row at them; false leaves both local paths
  // NULL, a row with no copy on disk.
  bool files = true;
  std::string share_url = "NULL";
};

class CloudRestoreE2e : public ::testing::Test {
 protected:
  // Only prepares the account and the environment. The program is started by the test itself,
  // after this has run, because it takes the service address from env.
  void SetUp() override {
    ASSERT_TRUE(keyring.ready()) << keyring.error();
    cloud.create_account("restore@x.io", "a password of mine");
    env = keyring.environment();
    env["TORVEXD_API_URL"] = server.url();
  }

  fs::path db() const { return home.config() / "app.torvexd.desktop" / "library.db"; }
  // Path and statement travel as $0 and $1, so the shell never parses the quotes inside the SQL. A
  // write that succeeds prints nothing, which is why callers compare the result with an empty
  // string.
  std::string sql(const std::string& statement) {
    // The program may hold the write lock for a moment: wait for it. Its
    // complaints are part of what a check compares.
    return run_capture({"/bin/sh", "-c", "sqlite3 -cmd '.timeout 10000' \"$0\" \"$1\" 2>&1",
                        db().string(), statement},
                       "");
  }
  // The whole database as SQL text; two equal dumps mean that no row of any table changed in
  // between.
  std::string dump() { return sql(".dump"); }
  // sha256sum prints 64 hex digits and then the file name; the cut keeps the digest alone.
  std::string sha(const fs::path& file) {
    return run_capture({"sha256sum", file.string()}, "").substr(0, 64);
  }
  fs::path clip_file(const std::string& id) const { return home.root() / "clips" / (id + ".mp4"); }
  fs::path thumb(const std::string& id, std::string_view ending = ".jpg") const {
    return home.root() / "clips" / "thumbs" / (id + std::string(ending));
  }

  // Needs the clips table to exist, so it can run only once the program has set up its library.
  // The values carry no column names and must follow the table's column order. An existing row
  // with the same id is replaced. Ids and paths land inside single quotes, both in the shell and
  // in SQL, so they must not contain one.
  void insert(const Row& row) {
    std::string local = "NULL";
    std::string thumb_path = "NULL";
    if (row.files) {
      fs::create_directories(thumb(row.id).parent_path());
      // Random bytes give each clip its own digest, so a file that was rewritten shows up in
      // sha(). They are not a playable video.
      run_capture(
          {"/bin/sh", "-c",
           fmt::format("head -c 5000 /dev/urandom > '{}' && echo jpg > '{}' && echo sm > '{}'",
                       clip_file(row.id).string(), thumb(row.id).string(),
                       thumb(row.id, "-sm.jpg").string())},
          "");
      local = "'" + clip_file(row.id).string() + "'";
      thumb_path = "'" + thumb(row.id).string() + "'";
    }
    EXPECT_EQ(
        sql(fmt::format(
            "INSERT OR REPLACE INTO clips VALUES ('{0}','Local "
            "{0}','Game',5,5000,1280,720,60,'h264',"
            "'mp4','2025-01-01T00:00:00Z','2025-01-01T00:00:00Z',0,'[]',{1},'{2}',{3},{4},{5},"
            "{6},0,{7},'thumbs/old.jpg','[]')",
            row.id, local, row.cloud_state, row.remote_clip_id, row.remote_key, row.share_url,
            row.share_url == "NULL" ? "NULL" : "'2030-01-01T00:00:00Z'", thumb_path)),
        "");
  }
  // Columns of a row, "|"-separated as sqlite3 prints them.
  std::string columns(const std::string& id, std::string_view names) {
    // The result ends in a newline, so expected texts do too; an id without a row gives an empty
    // string rather than an error.
    return sql(fmt::format("SELECT {} FROM clips WHERE id='{}'", names, id));
  }

  // Reads info without a check, so it may be called only after the test has asserted that the
  // bridge came up.
  bridge::testing::HttpResponse ipc(std::string_view name, std::string_view body = "{}") {
    return bridge::testing::ipc(info->port, info->token, name, body);
  }
  bridge::testing::HttpResponse with_id(std::string_view name, const std::string& id) {
    // The id is pasted into the JSON unescaped; the ids used here need no escaping.
    return ipc(name, fmt::format(R"({{"id":"{}"}})", id));
  }
  // Take server.requests().size() just before a call and pass it here to see what that call sent,
  // as "METHOD /path" strings in order.
  std::vector<std::string> trail_since(std::size_t from) {
    return commands::cloud::testing::request_trail(server, from);
  }

  // Declaration order matters: the keyring is built from home and the cloud from server, so each
  // must come after what it uses. Destruction runs the other way round.
  TempHome home;
  test_support::PrivateKeyring keyring{home.root()};
  fakes::FakeServer server;
  fakes::FakeCloud cloud{server};
  std::map<std::string, std::string> env;
  std::optional<BridgeInfo> info;
};

TEST_F(CloudRestoreE2e, RemoveCopiesAndRestoreTheLibraryOverTheBridge) {
  Desktop desktop(home, {env.begin(), env.end()});
  info = desktop.wait_for_bridge();
  ASSERT_TRUE(info) << desktop.output();
  ASSERT_EQ(ipc("list_clips", "{}").status, 200);

  // Signed out: the local copy of a synced clip still goes.
  insert({"local-synced", "synced", "'" + rid(90) + "'", "'library/u/90'"});
  // The video and the main thumbnail go while the small "-sm.jpg" one stays, and the row keeps its
  // remote id and key, so it still points at the cloud copy.
  auto freed = with_id("cloud_remove_local_copy", "local-synced");
  ASSERT_EQ(freed.status, 200) << freed.body;
  EXPECT_FALSE(fs::exists(clip_file("local-synced")));
  EXPECT_FALSE(fs::exists(thumb("local-synced")));
  EXPECT_TRUE(fs::exists(thumb("local-synced", "-sm.jpg")));
  EXPECT_EQ(columns("local-synced",
                    "local_path IS NULL, thumb_path IS NULL, cloud_state, "
                    "remote_clip_id, remote_key"),
            fmt::format("1|1|synced|{}|library/u/90\n", rid(90)));
  EXPECT_EQ(json::parse(freed.body)->find("updated_at")->kind(), json::Kind::Array);
  // The only copies stay: unsynced, or synced without a usable remote id.
  for (const Row& row :
       {Row{"only-none", "none"}, Row{"only-null", "synced"}, Row{"only-empty", "synced", "''"}}) {
    insert(row);
    // The digest from before the call shows that the refusal left the file's content alone, not
    // merely its name.
    const std::string before = sha(clip_file(row.id));
    auto refused = with_id("cloud_remove_local_copy", row.id);
    EXPECT_NE(refused.status, 200) << row.id;
    EXPECT_EQ(refused.body, "refusing to remove the only local copy of an unsynced clip") << row.id;
    EXPECT_EQ(sha(clip_file(row.id)), before) << row.id;
    EXPECT_EQ(columns(row.id, "local_path IS NOT NULL"), "1\n");
  }

  // Signed out, the restore asks nothing and changes nothing.
  insert({"share-row", "synced", "'" + rid(91) + "'", "'shares/x'", false});
  // This row and the next mark the edge of the share rule: a key must start with lowercase
  // "shares/" for the restore to drop its row. "Shares/x" differs in case and "shares" lacks the
  // slash, so both survive. SQL LIKE ignores ASCII case by default and would catch the first.
  insert({"share-upper", "synced", "'" + rid(92) + "'", "'Shares/x'", false});
  insert({"share-bare", "synced", "'" + rid(93) + "'", "'shares'", false});
  insert({rid(6), "none"});  // a local record whose own id is a cloud clip's
  const std::string signed_out = dump();
  // An unchanged request count proves that the refusal came from the program itself, without
  // asking the service.
  std::size_t from = server.requests().size();
  auto refused = ipc("cloud_restore_library");
  EXPECT_EQ(refused.body, "You're not signed in.");
  EXPECT_EQ(dump(), signed_out);
  EXPECT_EQ(server.requests().size(), from);

  ASSERT_EQ(ipc("auth_login", R"({"email":"restore@x.io","password":"a password of mine"})").status,
            200);

  // Delete the remote copy: the DELETE, then the user record; a copy the
  // service no longer has clears the same way.
  cloud.list_cloud_clip(cloud_clip(20, "b2", "library/u/20"));
  // Clip 20 is listed with the service and 21 is not; both must send the same two requests and end
  // in the same row.
  for (int n : {20, 21}) {
    const std::string id = fmt::format("remote-{}", n);
    insert({id, "synced", "'" + rid(n) + "'", "'library/u/x'", true, "'https://w.example/c/T'"});
    from = server.requests().size();
    auto deleted = with_id("cloud_delete_remote_clip", id);
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(trail_since(from),
              (std::vector<std::string>{"DELETE /v1/clips/" + rid(n), "GET /v1/me"}));
    // Only the cloud fields are cleared: the share link, its expiry and the local file outlive the
    // remote copy.
    EXPECT_EQ(columns(id,
                      "cloud_state, remote_clip_id IS NULL, remote_key IS NULL, "
                      "thumb_url IS NULL, share_url, share_expires_at IS NOT NULL, "
                      "local_path IS NOT NULL"),
              "none|1|1|1|https://w.example/c/T|1|1\n");
  }
  // A 500 leaves the row; a failing user refresh does not matter.
  insert({"remote-22", "synced", "'" + rid(22) + "'", "'library/u/x'"});
  const std::string row22 = columns("remote-22", "*");
  // One answer is scripted, so it serves this attempt; the second delete of the same clip below
  // gets the service's own 404.
  server.script(fakes::Rule{"DELETE", "/v1/clips/" + rid(22), {json_answer(500, "{}")}, false});
  auto failed = with_id("cloud_delete_remote_clip", "remote-22");
  EXPECT_EQ(failed.body, "Torvexd's servers hit a problem. Try again in a moment.");
  EXPECT_EQ(columns("remote-22", "*"), row22);
  server.script(fakes::Rule{"GET", "/v1/me", {json_answer(503, "{}")}, false});
  EXPECT_EQ(with_id("cloud_delete_remote_clip", "remote-22").status, 200);  // unknown: 404
  EXPECT_EQ(columns("remote-22", "cloud_state, remote_clip_id IS NULL"), "none|1\n");

  // Overwriting a backed-up clip deletes its cloud copy first.
  const fs::path mp4 = home.root() / "clips" / "trim-me.mp4";
  // Trimming needs a real video, unlike the random bytes of insert(). This one has 60 frames, with
  // a key frame at least every 15, and "ok" is printed only if ffmpeg succeeds.
  ASSERT_EQ(run_capture({"/bin/sh", "-c",
                         fmt::format("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=30 "
                                     "-t 2 -c:v libx264 -preset ultrafast -g 15 '{}' && echo ok",
                                     mp4.string())},
                        ""),
            "ok\n");
  // Inserted without files, then pointed at the generated video by the UPDATE.
  insert({"trim-me", "synced", "'" + rid(23) + "'", "'library/u/23'", false});
  EXPECT_EQ(sql(fmt::format("UPDATE clips SET local_path='{}' WHERE id='trim-me'", mp4.string())),
            "");
  cloud.list_cloud_clip(cloud_clip(23, "b2", "library/u/23"));
  from = server.requests().size();
  auto trimmed =
      ipc("trim_clip", R"({"id":"trim-me","startSeconds":0,"endSeconds":1,"mode":"overwrite"})");
  ASSERT_EQ(trimmed.status, 200) << trimmed.body;
  // front() on an empty vector is undefined, so this has to stop the test first.
  ASSERT_FALSE(trail_since(from).empty());
  EXPECT_EQ(trail_since(from).front(), "DELETE /v1/clips/" + rid(23));
  EXPECT_EQ(columns("trim-me", "cloud_state, remote_clip_id IS NULL"), "none|1\n");

  // Restore: one bad entry fails the whole list and changes nothing.
  cloud.clear_listed_cloud_clips();
  // A width of 1.5 is refused as not being a whole number, while the -5 listed further down is
  // accepted and stored as 0.
  server.script(fakes::Rule{
      "GET",
      "/v1/me/clips",
      {json_answer(200, "[" + cloud_clip(1, "b2", "library/a", R"("width":1.5)") + "]")},
      false});
  const std::string before_bad = dump();
  auto bad = ipc("cloud_restore_library");
  EXPECT_TRUE(bad.body.starts_with("unexpected response from server: ")) << bad.body;
  EXPECT_EQ(dump(), before_bad);

  // Clips 1, 4 and 5 become rows. Clip 2 has another backend, 3 a share key, 90 a bare "library/"
  // key and an id that local-synced already refers to, and 6 an id taken by a local record. Clip 4
  // is listed twice but gives one row. Clip 5 replaces the default extra keys, so it has no game
  // or thumbnail.
  for (const auto& entry :
       {cloud_clip(1, "b2", "library/a"), cloud_clip(2, "r2", "library/b"),
        cloud_clip(3, "b2", "shares/c"), cloud_clip(90, "b2", "library/"),
        cloud_clip(4, "b2", "library/d"), cloud_clip(4, "b2", "library/d"),
        cloud_clip(5, "b2", "library/e", R"("width":-5)"), cloud_clip(6, "b2", "library/f")}) {
    cloud.list_cloud_clip(entry);
  }
  const std::string local_own = columns(rid(6), "*");
  // share-row is left out because the restore is expected to remove it; the same list must come
  // back afterwards once the three new ids are excluded.
  const std::string ids_before = sql("SELECT id FROM clips WHERE id != 'share-row' ORDER BY id");
  auto restored = ipc("cloud_restore_library");
  ASSERT_EQ(restored.status, 200) << restored.body;
  // local-synced is excluded by name since it also has a library key and no local file. A 1 for
  // "remote_clip_id = id" means the new row took the cloud clip's id as its own.
  EXPECT_EQ(sql("SELECT id, title, source_name, width, codec, container, local_path IS NULL, "
                "cloud_state, remote_clip_id = id, remote_key, thumb_url, starred, tags "
                "FROM clips WHERE remote_key LIKE 'library/%' AND local_path IS NULL "
                "AND id != 'local-synced' ORDER BY id"),
            fmt::format("{0}|Cloud 1|G|640|h264|mp4|1|synced|1|library/a|thumbs/k.jpg|0|[]\n"
                        "{1}|Cloud 4|G|640|h264|mp4|1|synced|1|library/d|thumbs/k.jpg|0|[]\n"
                        "{2}|Cloud 5||0|h264|mp4|1|synced|1|library/e||0|[]\n",
                        rid(1), rid(4), rid(5)));
  // Exactly those rows are new, and only the share row went.
  EXPECT_EQ(sql(fmt::format("SELECT id FROM clips WHERE id NOT IN ('{}','{}','{}') ORDER BY id",
                            rid(1), rid(4), rid(5))),
            ids_before);
  EXPECT_EQ(columns(rid(6), "*"), local_own);  // a local record keeps its own id
  EXPECT_EQ(sql("SELECT id FROM clips WHERE remote_key LIKE 'shares%' OR remote_key LIKE "
                "'Shares%' ORDER BY id"),
            "share-bare\nshare-upper\n");
  // The answer: every record, newest first, time tuples, no share row.
  auto answer = json::parse(restored.body);
  ASSERT_TRUE(answer && answer->kind() == json::Kind::Array) << restored.body;
  std::vector<std::string> ids;
  for (const auto& clip : answer->as_array()) {
    ids.push_back(clip.find("id")->as_string());
    EXPECT_EQ(clip.find("created_at")->kind(), json::Kind::Array);
    EXPECT_EQ(clip.find("updated_at")->as_array().size(), 9u);
  }
  // The reply covers the local rows as well as the restored ones, so its length must equal the
  // table's row count.
  EXPECT_EQ(ids.size(), std::stoul(sql("SELECT count(*) FROM clips")));
  // Clip 5 was listed with 205, the highest value of the three restored, so it leads the answer.
  EXPECT_EQ(ids.front(), rid(5));
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "share-row"), ids.end());

  // Again: nothing changes, to the byte.
  const std::string after_first = dump();
  // The service still lists the same clips, so this run meets its own rows: they must be neither
  // doubled nor rewritten, timestamps included.
  auto again = ipc("cloud_restore_library");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(dump(), after_first);
}

}  // namespace
}  // namespace torvex::e2e
