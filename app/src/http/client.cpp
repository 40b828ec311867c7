/*
 * Runs HTTP requests as curl easy handles on one multi handle, driven by a single transfer thread.
 * start and send queue a Transfer under the mutex and wake that thread; begin configures it, curl
 * calls the on_* callbacks as data moves, and finish either ends it or points it at the next
 * redirect hop. A Transfer ends through complete, which passes the Result to its completion. A
 * callback that aborts leaves its reason in local_failure, which failure_of prefers to curl's own
 * code. The active list needs no lock because the transfer thread alone uses it.
 */
#include "app/src/http/client.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "app/src/http/address_policy.h"
#include "core/src/base/thread.h"
#include "core/src/log/log.h"

namespace torvex::http {

namespace {

constexpr std::string_view kTarget = "torvex_desktop_lib::http";
constexpr int kMaxHops = 10;
// Error bodies of a streamed request are kept, but never without a bound.
constexpr std::size_t kStreamedErrorBodyCap = 1 << 20;

// curl's global setup must happen once before other curl use, and several clients may be
// constructed at the same time.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_tls_code(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

// Strips CR and LF at the end only. The blank line that closes a header block thus becomes empty,
// which is how on_header recognizes it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// 300 and 304 are left out, so finish returns them to the caller as ordinary answers.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Lets a Cancel, which may outlive the client, wake the transfer thread.
struct Waker {
  std::mutex mutex;
  CURLM* multi = nullptr;
  void wake() {
    // Held across the wakeup call, so ~Client cannot clean up the multi handle in the middle of
    // it.
    std::lock_guard lock(mutex);
    if (multi) curl_multi_wakeup(multi);
  }
};

}  // namespace

// One request through all its redirect hops. curl keeps raw pointers to this object, its error
// buffer and its body, so it must stay at one heap address while an easy handle exists; only the
// unique_ptr around it is moved.
struct Transfer {
  Request request;
  Completion completion;
  bool direct = false;  // complete on the transfer thread (send)

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;
  Target target;
  // Neither this nor started is reset by configure, so the redirect limit and the deadline cover
  // the request as a whole.
  int hops = 0;
  std::chrono::steady_clock::time_point started;
  Response response;
  bool headers_done = false;
  bool to_sink = false;
  bool sink_started = false;
  std::uint64_t uploaded = 0;
  std::uint64_t moved = 0;  // bytes sent and received, for the stall check
  std::chrono::steady_clock::time_point last_moved;
  std::optional<Failure> local_failure;  // set by a callback that aborted
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Transfer() { release_easy(); }
  // The easy handle goes first because it still refers to the header list, which curl does not
  // copy. Nulling both pointers makes a second call harmless, as when complete and then the
  // destructor run it.
  void release_easy() {
    if (easy) curl_easy_cleanup(easy);
    easy = nullptr;
    if (header_list) curl_slist_free_all(header_list);
    header_list = nullptr;
  }
};

struct Client::Impl {
  ClientOptions options;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  CURLM* multi = nullptr;
  std::mutex mutex;
  std::deque<std::unique_ptr<Transfer>> incoming;  // guarded by mutex
  bool stopping = false;                           // guarded by mutex
  // A list, so that erasing one transfer leaves iterators to the others valid.
  std::list<std::unique_ptr<Transfer>> active;     // transfer thread only
  std::thread thread;

  void run();
  void begin(std::unique_ptr<Transfer> t);
  std::optional<Failure> configure(Transfer& t);
  void finish(std::list<std::unique_ptr<Transfer>>::iterator it, CURLcode code);
  void complete(std::unique_ptr<Transfer> t, Result result);
  Failure failure_of(const Transfer& t, CURLcode code) const;
};

namespace {

// curl calls this once per header line. Returning anything but the line's length aborts the
// transfer, which is what the return of 0 does when the sink refuses.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) answer's fields are not kept.
    t.response.headers = {};
    t.headers_done = false;
    auto space = line.find(' ');
    // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404, and
    // "HTTP/2 200" gives 200.
    t.response.status = space == std::string_view::npos
                            ? 0
                            : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    return line.size();
  }
  std::string_view content = trim(line);
  if (content.empty()) {
    t.headers_done = true;
    int status = t.response.status;
    // The sink learns the status and headers before any body bytes. sink_started keeps a later
    // blank line, such as the one after trailers, from announcing the answer again.
    if (t.request.sink && t.request.sink_start && !t.sink_started && status >= 200 &&
        status < 300) {
      t.sink_started = true;
      if (!t.request.sink_start(t.response)) {
        t.local_failure = Failure{FailureKind::other, "the response sink refused the answer"};
        return 0;
      }
    }
    return line.size();
  }
  auto colon = content.find(':');
  if (colon != std::string_view::npos) {
    t.response.headers.add(std::string(trim(content.substr(0, colon))),
                           std::string(trim(content.substr(colon + 1))));
  }
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  int status = t.response.status;
  if (t.request.follow_redirects && is_redirect(status) &&
      t.response.headers.contains("Location")) {
    return n;  // a hop's body is not the answer
  }
  if (t.request.sink && status >= 200 && status < 300) {
    if (!t.request.sink(std::string_view(data, n))) {
      t.local_failure = Failure{FailureKind::other, "the response sink refused the body"};
      return 0;
    }
    return n;
  }
  // An explicit body_cap wins; otherwise only requests with a sink are bounded. This point is
  // reached with a sink only when the status is not 2xx.
  std::size_t cap = t.request.body_cap.value_or(t.request.sink ? kStreamedErrorBodyCap : SIZE_MAX);
  // A body of exactly the cap passes. With a cap of 10 and 6 bytes held, 4 more are accepted and 5
  // more abort the transfer.
  if (t.response.body.size() + n > cap) {
    t.local_failure = Failure{FailureKind::other,
                              fmt::format("the response body is over its cap of {} bytes", cap)};
    return 0;
  }
  t.response.body.append(data, n);
  return n;
}

std::size_t on_read(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  auto& reader = std::get<BodyReader>(t.request.body);
  std::uint64_t left = reader.length - t.uploaded;
  if (left == 0) return 0;
  // Never asks the reader for more than the declared length: with 10 bytes declared, 8 sent and
  // room for 4, it asks for 2.
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * count));
  auto got = reader.read(std::span<char>(data, want));
  if (!got) {
    t.local_failure = Failure{FailureKind::other, "the upload could not be read: " + got.error()};
    return CURL_READFUNC_ABORT;
  }
  // The length has already been given to curl, so an early end is a failure rather than a shorter
  // body. A count above the request is rejected too, before it can upset the remaining length.
  if (*got == 0 || *got > want) {
    t.local_failure = Failure{FailureKind::other, "the upload ended before its length"};
    return CURL_READFUNC_ABORT;
  }
  t.uploaded += *got;
  return *got;
}

// Registered only when stall_timeout is set, so the dereference below holds. curl also calls this
// while nothing moves, which lets an idle connection be noticed. Any change in the sum of both
// directions restarts the clock, and a nonzero return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(user);
  auto moved = static_cast<std::uint64_t>(dlnow) + static_cast<std::uint64_t>(ulnow);
  auto now = std::chrono::steady_clock::now();
  if (moved != t.moved) {
    t.moved = moved;
    t.last_moved = now;
    return 0;
  }
  if (now - t.last_moved < *t.request.stall_timeout) return 0;
  t.local_failure = Failure{FailureKind::timeout,
                            fmt::format("no bytes moved for {} ms ({})",
                                        t.request.stall_timeout->count(), t.target.origin())};
  return 1;
}

}  // namespace

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  global_init_once();
  impl_->options = std::move(options);
  impl_->multi = curl_multi_init();
  // The waker and the multi handle must be in place before the thread starts, since run uses the
  // handle at once.
  impl_->waker->multi = impl_->multi;
  impl_->thread = std::thread([impl = impl_.get()] {
    base::set_current_thread_name("torvex-http");
    impl->run();
  });
}

// The order matters: run sees stopping, cancels what is queued and active, and returns. After the
// join the waker is emptied under its own mutex, so a Cancel fired later finds null instead of a
// freed multi handle.
Client::~Client() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->waker->wake();
  impl_->thread.join();
  {
    std::lock_guard lock(impl_->waker->mutex);
    impl_->waker->multi = nullptr;
  }
  curl_multi_cleanup(impl_->multi);
}

void Client::start(Request request, Completion completion) {
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  t->completion = std::move(completion);
  // Cancelling only wakes the transfer thread; run then sees the cancelled flag and removes the
  // transfer itself, as curl handles must not be changed from another thread during a transfer.
  t->request.cancel.on_cancel([waker = impl_->waker] { waker->wake(); });
  {
    std::lock_guard lock(impl_->mutex);
    impl_->incoming.push_back(std::move(t));
  }
  impl_->waker->wake();
}

Result Client::send(Request request) {
  std::promise<Result> promise;
  auto future = promise.get_future();
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  // Capturing the local promise by reference works because this function stays in future.get()
  // until the completion has set the value.
  t->completion = [&promise](Result r) { promise.set_value(std::move(r)); };
  // Bypasses the poster. If the caller occupied the poster's last free worker, a posted completion
  // would wait for the very thread that is waiting for it.
  t->direct = true;
  t->request.cancel.on_cancel([waker = impl_->waker] { waker->wake(); });
  {
    std::lock_guard lock(impl_->mutex);
    impl_->incoming.push_back(std::move(t));
  }
  impl_->waker->wake();
  return future.get();
}

// Each round takes in new requests, drops cancelled ones, lets curl work, handles finished
// transfers and then sleeps until there is activity or a wakeup.
void Client::Impl::run() {
  for (;;) {
    std::deque<std::unique_ptr<Transfer>> fresh;
    bool stop = false;
    {
      std::lock_guard lock(mutex);
      // Swapping keeps the lock short: begin may run a completion, and one that calls start would
      // deadlock if the mutex were still held.
      fresh.swap(incoming);
      stop = stopping;
    }
    // Runs even when stopping, so requests still queued at that moment also get their completion,
    // either in begin or as cancelled in the loop below.
    for (auto& t : fresh) begin(std::move(t));
    for (auto it = active.begin(); it != active.end();) {
      // Taken before the erase, which invalidates the current iterator.
      auto next = std::next(it);
      if (stop || (*it)->request.cancel.cancelled()) {
        auto t = std::move(*it);
        active.erase(it);
        curl_multi_remove_handle(multi, t->easy);
        complete(std::move(t),
                 std::unexpected(Failure{FailureKind::cancelled, "the transfer was cancelled"}));
      }
      it = next;
    }
    if (stop) return;

    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      for (auto it = active.begin(); it != active.end(); ++it) {
        if ((*it)->easy == msg->easy_handle) {
          // The result is passed by value because finish removes the handle from the multi, after
          // which the message may no longer be read. The break is needed too, since finish may
          // have erased this iterator.
          finish(it, msg->data.result);
          break;
        }
      }
    }
    // A wakeup sent before this call is not lost: curl makes the next poll return at once. Without
    // one, the wait is at most 1000 ms.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

void Client::Impl::begin(std::unique_ptr<Transfer> t) {
  // The deadline counts from here, so time spent in the incoming queue is not charged to the
  // request.
  t->started = std::chrono::steady_clock::now();
  t->url = t->request.url;
  if (t->request.cancel.cancelled()) {
    complete(std::move(t),
             std::unexpected(Failure{FailureKind::cancelled, "the transfer was cancelled"}));
    return;
  }
  if (auto failure = configure(*t)) {
    complete(std::move(t), std::unexpected(std::move(*failure)));
    return;
  }
  curl_multi_add_handle(multi, t->easy);
  active.push_back(std::move(t));
}

// Sets up the easy handle of the transfer's current hop; a failure means
// nothing was sent.
std::optional<Failure> Client::Impl::configure(Transfer& t) {
  t.release_easy();
  // Since finish calls configure for each hop, a redirect target passes the same address check as
  // the first address.
  auto target = check_address(t.url);
  if (!target) return Failure{FailureKind::other, target.error()};
  t.target = std::move(*target);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - t.started);
  const bool unbounded = t.request.deadline == kNoDeadline;
  auto remaining = unbounded ? std::chrono::milliseconds(0) : t.request.deadline - elapsed;
  // curl reads a timeout of 0 as no limit, so a used-up deadline must fail here. With a deadline
  // of 30000 ms and 12000 ms gone on the first hop, the next hop gets 18000 ms.
  if (!unbounded && remaining.count() <= 0) {
    return Failure{FailureKind::timeout,
                   fmt::format("the deadline passed ({})", t.target.origin())};
  }
  // Clears what the previous hop left, so its headers and body cannot mix with the next answer.
  t.response = {};
  t.headers_done = false;
  t.uploaded = 0;
  t.local_failure.reset();
  t.errbuf[0] = '\0';

  t.easy = curl_easy_init();
  if (!t.easy) return Failure{FailureKind::other, "cannot create a transfer"};
  CURL* c = t.easy;
  curl_easy_setopt(c, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(c, CURLOPT_URL, t.url.c_str());
  // Keeps curl from using signals for timeouts, which would affect the whole process rather than
  // this thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // hops are checked here, one by one
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.errbuf);
  // A loopback peer is reached directly, whatever proxy the environment names.
  if (t.target.loopback) curl_easy_setopt(c, CURLOPT_PROXY, "");

  HeaderList headers = t.request.headers;
  for (const auto& [name, value] : options.default_headers.fields()) {
    // A request's own field replaces the default of the same name, so the two are not both sent.
    if (!t.request.headers.contains(name)) headers.add(name, value);
  }
  if (!headers.contains("User-Agent")) headers.add("User-Agent", options.user_agent);
  for (const auto& [name, value] : headers.fields()) {
    // curl takes "Name:" as an order to drop the field; "Name;" is its form for sending the field
    // with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  t.header_list = curl_slist_append(t.header_list, "Expect:");  // no 100-continue round trip
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, t.header_list);

  const std::string& method = t.request.method;
  if (auto* reader = std::get_if<BodyReader>(&t.request.body)) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(reader->length));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    // CURLOPT_UPLOAD already implies PUT, so only other methods need naming.
    if (method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    const auto& bytes = std::get<std::string>(t.request.body);
    if (method == "GET" && bytes.empty()) {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (!bytes.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
      // curl does not copy these bytes, so request.body must stay untouched while the handle is in
      // use. The size set above lets the body contain zero bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, bytes.data());
      if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  }

  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));  // 0: none
  if (t.request.connect_timeout) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(t.request.connect_timeout->count()));
  }
  if (t.request.low_speed) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT,
                     static_cast<long>(t.request.low_speed->bytes_per_second));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(t.request.low_speed->seconds.count()));
  }
  if (t.request.stall_timeout) {
    // curl's byte counts start again with the new handle, so the stall clock does as well.
    t.moved = 0;
    t.last_moved = std::chrono::steady_clock::now();
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // A streamed body comes in larger pieces: fewer callbacks and writes.
  if (t.request.sink) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
  return std::nullopt;
}

// Checked from the most specific cause down: a cancel first, then the reason a callback left, then
// curl's code. An abort from a callback would otherwise surface as a generic curl write or
// callback error.
Failure Client::Impl::failure_of(const Transfer& t, CURLcode code) const {
  if (t.request.cancel.cancelled()) return {FailureKind::cancelled, "the transfer was cancelled"};
  if (t.local_failure) return *t.local_failure;
  long os_errno = 0;
  curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
  FailureKind kind = FailureKind::other;
  // The system may give up on a connection before curl's own limit; curl then reports a failed
  // connect, and the errno shows that it was a timeout.
  if (code == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT) {
    kind = FailureKind::timeout;
  } else if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
             code == CURLE_COULDNT_RESOLVE_PROXY) {
    kind = FailureKind::connect;
  } else if (is_tls_code(code)) {
    kind = FailureKind::tls;
  }
  std::string description = fmt::format("{} ({})", curl_easy_strerror(code), t.target.origin());
  if (os_errno != 0) description += fmt::format(": {}", std::strerror(static_cast<int>(os_errno)));
  // curl's own detail names the certificate fault; it is kept only when it
  // cannot carry a query or a header value of the request.
  std::string_view detail = t.errbuf;
  bool safe =
      kind == FailureKind::tls && !detail.empty() && detail.find('?') == std::string_view::npos;
  for (const auto& field : t.request.headers.fields()) {
    if (safe && field.second.size() >= 3 && detail.find(field.second) != std::string_view::npos)
      safe = false;
  }
  if (safe) description += fmt::format(": {}", trim(detail));
  return {kind, std::move(description)};
}

void Client::Impl::finish(std::list<std::unique_ptr<Transfer>>::iterator it, CURLcode code) {
  Transfer& t = **it;
  curl_multi_remove_handle(multi, t.easy);
  // Moves ownership out of the list. The Transfer stays at its address, so t is still usable while
  // the arguments of complete are built, but neither t nor the iterator may be used afterwards.
  auto take = [&] {
    auto owned = std::move(*it);
    active.erase(it);
    return owned;
  };
  if (code != CURLE_OK || t.local_failure) {
    Failure failure = failure_of(t, code);
    // The status is passed on only when a full header block arrived, so a failure during the body
    // still tells what the server answered.
    if (t.headers_done && t.response.status > 0) failure.status = t.response.status;
    TORVEX_DEBUG(kTarget, "http transfer failed", log::display("method", t.request.method),
                 log::display("origin", t.target.origin()),
                 log::display("kind", failure_kind_text(failure.kind)));
    complete(take(), std::unexpected(std::move(failure)));
    return;
  }
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  auto location = t.response.headers.get("Location");
  // A redirect status without a Location, or with following turned off, is returned as the final
  // answer.
  if (!t.request.follow_redirects || !is_redirect(t.response.status) || !location) {
    complete(take(), std::move(t.response));
    return;
  }

  auto fail = [&](FailureKind kind, std::string text) {
    complete(take(), std::unexpected(Failure{kind, std::move(text)}));
  };
  // Ten redirects are followed and the eleventh fails, as hops then becomes 11.
  if (++t.hops > kMaxHops) {
    return fail(FailureKind::other,
                fmt::format("more than {} redirects ({})", kMaxHops, t.target.origin()));
  }
  auto base = boost::urls::parse_uri(t.url);
  auto ref = boost::urls::parse_uri_reference(*location);
  boost::urls::url next;
  if (!base || !ref || !boost::urls::resolve(*base, *ref, next)) {
    return fail(FailureKind::other, fmt::format("a malformed redirect ({})", t.target.origin()));
  }
  // check_address accepts no fragment, so a Location ending in "#part" would otherwise be refused
  // as malformed.
  next.remove_fragment();
  // Copied now because configure overwrites t.target with the next hop.
  std::string previous_origin = t.target.origin();
  int status_code = t.response.status;
  // A 303 turns any method but HEAD into GET, and 301 and 302 do so for POST; the body and its
  // type go with it. Other cases, such as 307 and 308, repeat the method and body, which a
  // BodyReader cannot do because its bytes may already be consumed.
  if ((status_code == 303 && t.request.method != "HEAD") ||
      ((status_code == 301 || status_code == 302) && t.request.method == "POST")) {
    t.request.method = "GET";
    t.request.body = std::string();
    t.request.headers.remove("Content-Type");
  } else if (std::holds_alternative<BodyReader>(t.request.body)) {
    return fail(FailureKind::other,
                fmt::format("a streamed upload cannot follow a redirect ({})", t.target.origin()));
  }
  t.url = std::string(next.buffer());
  if (auto failure = configure(t)) return fail(failure->kind, std::move(failure->description));
  // Credentials were meant for the first peer only.
  if (t.target.origin() != previous_origin &&
      (t.request.headers.contains("Authorization") || t.request.headers.contains("Cookie"))) {
    t.request.headers.remove("Authorization");
    t.request.headers.remove("Cookie");
    if (auto failure = configure(t)) return fail(failure->kind, std::move(failure->description));
  }
  curl_multi_add_handle(multi, t.easy);
}

// The transfer must already be off the multi handle, because its easy handle is freed here. The
// Transfer, with its request and sink, is destroyed before the completion runs, so the completion
// must not rely on them.
void Client::Impl::complete(std::unique_ptr<Transfer> t, Result result) {
  t->release_easy();
  Completion completion = std::move(t->completion);
  bool direct = t->direct;
  t.reset();
  if (direct || !options.post) {
    completion(std::move(result));
    return;
  }
  options.post([completion = std::move(completion), result = std::move(result)]() mutable {
    completion(std::move(result));
  });
}

}  // namespace torvex::http
