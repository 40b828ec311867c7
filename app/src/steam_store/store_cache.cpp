/*
 * Keeps a process-wide cache of what the Steam store says about app ids and renews it in
 * background batches. Scheduling picks the ids that are due, claims the single batch slot and
 * hands them to the host; the batch then asks for one id at a time, merges each answer, and at its
 * end writes the file, frees the slot and announces changes. Load the cache first, since its path
 * is where batches save, and set a host, without which nothing is fetched. Clearing the host
 * closes lookups and ends a running batch. One mutex guards the cache, another the client and
 * timer.
 */
#include "app/src/steam_store/store_cache.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>

#include "app/src/events/frontend_events.h"
#include "app/src/http/address_policy.h"
#include "app/src/http/client.h"
#include "core/src/base/text.h"
#include "core/src/json/text_reader.h"
#include "core/src/json/value.h"
#include "core/src/log/log.h"
#include "platform/clock/clock.h"
#include "platform/clock/timer.h"
#include "platform/fs/fs.h"

namespace torvex::steam_store {
namespace {

constexpr std::string_view kLogTarget = "torvex_desktop_lib::steam_store";

// The mutex guards both entries and path. The path stays empty until a cache is loaded, and
// batches then save nothing.
struct StoreCache {
  std::mutex mutex;
  records::StoreFactsCache entries;
  std::filesystem::path path;
};

StoreCache& store_cache() {
  static StoreCache cache;
  return cache;
}

// Only the category is lower-cased, so wanted must already be in lower case.
bool has_category(std::span<const std::string> categories, std::string_view wanted) {
  return std::ranges::any_of(categories, [&](const std::string& category) {
    return base::ascii_lower(category) == wanted;
  });
}

// 604,800 seconds are 7 days; the 21,600 below are 6 hours and the 600 are 10 minutes.
constexpr std::uint64_t kGoodForSeconds = 604'800;
constexpr std::uint64_t kFailedForSeconds = 21'600;
constexpr std::uint64_t kBackoffSeconds = 600;
constexpr std::size_t kBatchSize = 25;
// The pause between two requests of a batch: 25 ids mean 24 pauses, at least 9.6 seconds.
constexpr auto kPacing = std::chrono::milliseconds(400);
constexpr std::size_t kBodyCap = 1 << 20;

struct Lookups {
  // Not owned: the host must stay alive until set_store_lookup_host(nullptr) has returned.
  std::atomic<app::AppHandle*> host{nullptr};
  // In Unix seconds; 0 means no back-off.
  std::atomic<std::uint64_t> backoff_until{0};
  // Taken by schedule_store_lookups and given back by finish_batch.
  std::atomic<bool> in_flight{false};
  // The batches' client and pacing timer, built on first use while a host is
  // set; the host's removal (the exit hook) joins their threads, so none is
  // left running into static teardown.
  std::mutex transport_mutex;
  bool open = false;                              // guarded by transport_mutex
  // Keeps a failed build from being tried again until lookups are closed.
  bool client_failed = false;                     // guarded by transport_mutex
  std::unique_ptr<http::Client> client;           // guarded by transport_mutex
  std::unique_ptr<platform::clock::Timer> timer;  // guarded by transport_mutex
};

Lookups& lookups() {
  static Lookups state;
  return state;
}

std::uint64_t unix_now() {
  const auto since = platform::clock::default_clock()->now_system().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0; a plain cast would turn the negative count into a huge one.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// The client and the timer run their callbacks through this. Without a host the task is dropped,
// and with it the reference to the batch it holds.
void post_to_host(std::function<void()> task) {
  if (auto* host = lookups().host.load()) host->spawn(std::move(task));
}

// Kept alive by the callback that is waiting for it. Copying is ruled out because the destructor
// finishes the batch, and a copy would do so twice.
struct Batch {
  Batch() = default;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch();

  std::vector<std::string> ids;
  // Index of the id to ask; 0 also tells ask_next that no pause is due.
  std::size_t next = 0;
  bool changed = false;
  // Stops the destructor from finishing again, which could free the slot while a later batch holds
  // it.
  bool finished = false;
};

// Locks transport_mutex, which is not recursive, so never call it with that mutex held.
bool lookups_open() {
  Lookups& state = lookups();
  const std::scoped_lock lock(state.transport_mutex);
  return state.open;
}

// Starts `request` on the batches' one client; false when lookups are closed
// or the client cannot be built.
bool start_request(http::Request request, http::Completion completion) {
  Lookups& state = lookups();
  // Held until the request has started, so closing cannot take the client away between the check
  // and the start.
  const std::scoped_lock lock(state.transport_mutex);
  if (!state.open || state.client_failed) return false;
  if (!state.client) {
    try {
      http::ClientOptions options;
      options.user_agent = "torvexd/1.0";
      options.post = post_to_host;
      state.client = std::make_unique<http::Client>(std::move(options));
    } catch (const std::exception&) {
      state.client_failed = true;
      return false;
    }
  }
  state.client->start(std::move(request), std::move(completion));
  return true;
}

// Paced waits sleep on the timer, not on a worker; false when lookups are
// closed or the timer cannot start.
bool post_paced(platform::clock::SteadyTime when, std::function<void()> task) {
  Lookups& state = lookups();
  const std::scoped_lock lock(state.transport_mutex);
  if (!state.open) return false;
  if (!state.timer) {
    try {
      state.timer = std::make_unique<platform::clock::Timer>(post_to_host);
    } catch (const std::exception&) {
      return false;
    }
  }
  state.timer->post_at(when, std::move(task));
  return true;
}

// Returns whether what readers see has changed, which decides if the batch sends its event.
bool merge_facts(const std::string& id, records::StoreFacts fresh) {
  StoreCache& cache = store_cache();
  const std::scoped_lock lock(cache.mutex);
  const auto it = cache.entries.find(id);
  // A first answer is stored even if it failed, so the id is not asked again at once.
  if (it == cache.entries.end()) {
    cache.entries.emplace(id, std::move(fresh));
    return true;
  }
  records::StoreFacts& known = it->second;
  if (!fresh.ok) {
    // A transient failure keeps the last good facts visible.
    known.checked_at = fresh.checked_at;
    // The next try now comes after 6 hours, not 7 days, while kind and image stay as they were.
    known.ok = false;
    return false;
  }
  // Compared before the move below empties fresh. A newer checked_at alone is no change.
  const bool changed = known.kind != fresh.kind || known.header_image != fresh.header_image;
  known = std::move(fresh);
  return changed;
}

void finish_batch(Batch& batch) {
  batch.finished = true;
  StoreCache& cache = store_cache();
  std::string text;
  std::filesystem::path path;
  {
    // The text is made under the lock and written after it, so readers do not wait for the disk.
    const std::scoped_lock lock(cache.mutex);
    path = cache.path;
    if (!path.empty()) text = records::write_store_facts_cache(cache.entries);
  }
  if (!path.empty()) {
    std::error_code ec;
    // The error code is not looked at; if the folder is missing, the write below fails and is
    // logged.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (auto written = platform::fs::replace_file_contents(path, text); !written) {
      TORVEX_DEBUG(kLogTarget, "could not persist the steam store cache",
                   log::display("error", written.error().message));
    }
  }
  // Cleared only after the write, so two batches never write the file at once.
  lookups().in_flight.store(false);
  if (batch.changed) {
    if (auto* host = lookups().host.load(); host != nullptr && host->events() != nullptr) {
      host->events()->emit("installed-games://updated", json::Value());
    }
  }
}

// A batch dropped unfinished (its paced wait or its completion discarded
// when lookups close) still saves what it learned and frees the next one.
Batch::~Batch() {
  if (finished) return;
  // An exception leaving a destructor would end the program.
  try {
    finish_batch(*this);
  } catch (const std::exception& e) {
    TORVEX_DEBUG(kLogTarget, "dropped steam store batch not saved",
                 log::display("error", e.what()));
  }
}

// Declared ahead because ask and ask_next call each other.
void ask_next(const std::shared_ptr<Batch>& batch);

void ask(const std::shared_ptr<Batch>& batch) {
  const std::string id = batch->ids[batch->next];
  http::Request request;
  // The id goes into the query unescaped; schedule_store_lookups lets only digits through.
  request.url = steam_store_origin() + "/api/appdetails?appids=" + id + "&filters=basic";
  request.connect_timeout = std::chrono::seconds(4);
  request.deadline = std::chrono::seconds(8);
  request.body_cap = kBodyCap;
  const bool started = start_request(std::move(request), [batch, id](http::Result result) {
    // Closing cancels the transfer: its result is no answer of the store.
    if (!lookups_open()) {
      finish_batch(*batch);
      return;
    }
    const std::uint64_t now = unix_now();
    // Checked before merging, so a rate-limited id is not marked as failed. The ids left in the
    // batch are given up.
    if (result && result->status == 429) {
      const std::uint64_t until = now + kBackoffSeconds;
      auto& backoff = lookups().backoff_until;
      std::uint64_t seen = backoff.load();
      // Only ever raises the limit. With 1600 wanted and 0 stored it writes 1600; if 1700 is
      // stored it stops. A failed exchange reloads seen.
      while (seen < until && !backoff.compare_exchange_weak(seen, until)) {
      }
      TORVEX_INFO(kLogTarget, "steam store rate-limited art lookups; backing off");
      finish_batch(*batch);
      return;
    }
    // Starts as a failure and is replaced only when the transfer and its status succeeded.
    records::StoreFacts fresh{std::nullopt, std::nullopt, now, false};
    if (result && result->success()) fresh = store_facts_from_body(result->body, id, now);
    if (merge_facts(id, std::move(fresh))) batch->changed = true;
    ++batch->next;
    ask_next(batch);
  });
  if (!started) finish_batch(*batch);
}

// An empty batch or one past its last id finishes here, the first id is asked at once, and later
// ones wait for the timer.
void ask_next(const std::shared_ptr<Batch>& batch) {
  if (batch->next >= batch->ids.size()) {
    finish_batch(*batch);
    return;
  }
  if (batch->next == 0) {
    ask(batch);
    return;
  }
  // The pause runs from the handling of the last answer, not from the start of its request.
  if (!post_paced(platform::clock::default_clock()->now_steady() + kPacing,
                  [batch] { ask(batch); })) {
    finish_batch(*batch);
  }
}

}  // namespace

void load_steam_store_cache(const std::filesystem::path& path) {
  records::StoreFactsCache loaded;
  std::ifstream in(path, std::ios::binary);
  // A missing file gives an empty cache without a warning. The path is remembered in any case, so
  // the next batch writes there.
  if (in) {
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (auto parsed = records::read_store_facts_cache(text)) {
      loaded = std::move(*parsed);
    } else {
      TORVEX_WARN(kLogTarget, "steam store cache unreadable, starting empty",
                  log::display("path", path.string()), log::display("error", parsed.error()));
    }
  }
  StoreCache& cache = store_cache();
  const std::scoped_lock lock(cache.mutex);
  cache.entries = std::move(loaded);
  cache.path = path;
}

// Returns a copy made under the lock. No value means the id was never stored; facts with ok false
// may still carry older good data.
std::optional<records::StoreFacts> steam_store_facts(std::string_view app_id) {
  StoreCache& cache = store_cache();
  const std::scoped_lock lock(cache.mutex);
  const auto it = cache.entries.find(std::string(app_id));
  if (it == cache.entries.end()) {
    return std::nullopt;
  }
  return it->second;
}

void set_store_lookup_host(app::AppHandle* app) {
  Lookups& state = lookups();
  // Stored before lookups open, so whoever finds them open also finds a host.
  if (app != nullptr) state.host.store(app);
  std::unique_ptr<http::Client> client;
  std::unique_ptr<platform::clock::Timer> timer;
  {
    const std::scoped_lock lock(state.transport_mutex);
    state.open = app != nullptr;
    if (!state.open) {
      // Moved out under the lock so that no new request can reach them, then destroyed after it is
      // released.
      client = std::move(state.client);
      timer = std::move(state.timer);
      state.client_failed = false;
    }
  }
  // Outside the lock: a cancelled transfer's completion asks whether lookups
  // are open.
  timer.reset();
  client.reset();
  // Cleared last, since work ended by the two resets above may still be posted to the host.
  if (app == nullptr) state.host.store(nullptr);
}

const std::string& steam_store_origin() {
  // Read once; later changes to the variable have no effect, and an empty value counts as unset.
  static const std::string origin = [] {
    const char* value = std::getenv("TORVEX_STEAM_STORE_ORIGIN");
    return std::string(value != nullptr && *value != '\0' ? value : kStoreOrigin);
  }();
  return origin;
}

bool is_store_cdn_image(std::string_view url) {
  if (url.size() < 8 || !url.starts_with("https://")) return false;
  auto target = http::check_address(url);
  if (!target || target->scheme != "https") return false;
  const std::string host = base::ascii_lower(target->host);
  // The leading dot demands a whole label: for example.com, a.example.com passes and
  // badexample.com does not.
  const std::string suffix = "." + std::string(kStoreCdnDomain);
  return host == kStoreCdnDomain || host.ends_with(suffix);
}

// Keeps two outcomes apart: ok false for an answer that cannot be read, and ok true without facts
// when the store says it has none.
records::StoreFacts store_facts_from_body(std::string_view body, std::string_view app_id,
                                          std::uint64_t now) {
  const records::StoreFacts failed{std::nullopt, std::nullopt, now, false};
  auto parsed = json::parse(body);
  if (!parsed || parsed->kind() != json::Kind::Object) return failed;
  const json::Value* item = parsed->find(app_id);
  if (item == nullptr || item->kind() != json::Kind::Object) return failed;
  const json::Value* success = item->find("success");
  if (success == nullptr || success->kind() != json::Kind::Bool) return failed;
  // A clear "no" from the store, so it holds for the full 7 days.
  if (!success->as_bool()) return {std::nullopt, std::nullopt, now, true};
  const json::Value* data = item->find("data");
  if (data == nullptr || data->kind() != json::Kind::Object) return failed;
  records::StoreFacts facts{std::nullopt, std::nullopt, now, true};
  const json::Value* type = data->find("type");
  const json::Value* image = data->find("header_image");
  // Present keys of the wrong type make the answer unreadable.
  if ((type != nullptr && !type->is_null() && type->kind() != json::Kind::String) ||
      (image != nullptr && !image->is_null() && image->kind() != json::Kind::String)) {
    return failed;
  }
  if (type != nullptr && !type->is_null()) facts.kind = base::ascii_lower(type->as_string());
  // An image from another host is left out while the kind is kept.
  if (image != nullptr && !image->is_null() && is_store_cdn_image(image->as_string())) {
    facts.header_image = image->as_string();
  }
  return facts;
}

void schedule_store_lookups(std::span<const std::string> app_ids) {
  Lookups& state = lookups();
  if (state.host.load() == nullptr) return;
  const std::uint64_t now = unix_now();
  if (now < state.backoff_until.load()) return;

  std::vector<std::string> due;
  {
    StoreCache& cache = store_cache();
    const std::scoped_lock lock(cache.mutex);
    for (const std::string& id : app_ids) {
      if (id.empty() || !std::ranges::all_of(id, [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      const auto it = cache.entries.find(id);
      if (it == cache.entries.end()) {
        due.push_back(id);
        continue;
      }
      const records::StoreFacts& facts = it->second;
      // If the clock was set back, the age is 0 and does not wrap round to a huge number.
      const std::uint64_t age = now > facts.checked_at ? now - facts.checked_at : 0;
      if (age >= (facts.ok ? kGoodForSeconds : kFailedForSeconds)) due.push_back(id);
    }
  }
  // unique drops neighbours only, so equal ids must be sorted together first.
  std::ranges::sort(due);
  due.erase(std::unique(due.begin(), due.end()), due.end());
  // Cut after removing duplicates, so they take no places. Ids beyond 25 are dropped and stay due
  // for a later call.
  if (due.size() > kBatchSize) due.resize(kBatchSize);
  if (due.empty()) return;
  // Ids asked while a batch runs are not queued: the next list asks again.
  if (state.in_flight.exchange(true)) return;
  state.host.load()->spawn(
      [due = std::move(due)]() mutable { fetch_steam_store_facts(std::move(due)); });
}

// Does not check the ids or claim the slot itself; schedule_store_lookups does both. The callbacks
// keep the batch alive after this returns.
void fetch_steam_store_facts(std::vector<std::string> app_ids) {
  auto batch = std::make_shared<Batch>();
  batch->ids = std::move(app_ids);
  ask_next(batch);
}

bool store_lookup_in_flight() { return lookups().in_flight.load(); }

// Clears the back-off and the slot; cached facts, host and client stay.
void reset_store_lookups_for_tests() {
  lookups().backoff_until.store(0);
  lookups().in_flight.store(false);
}

// Plugins and engines are tested before games, so {"games", "plugins"} gives Other. No categories
// at all give Unknown, and unmatched ones give Other.
records::InstalledGameKind epic_categories_kind(std::span<const std::string> categories) {
  if (categories.empty()) {
    return records::InstalledGameKind::Unknown;
  }
  if (has_category(categories, "plugins") || has_category(categories, "engines")) {
    return records::InstalledGameKind::Other;
  }
  if (has_category(categories, "games")) {
    return records::InstalledGameKind::Game;
  }
  return records::InstalledGameKind::Other;
}

}  // namespace torvex::steam_store
