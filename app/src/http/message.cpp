/*
 * Keeps the header list of a transfer, its cancellation state and the texts for status codes and
 * failure kinds. Header operations scan the fields through one name comparison, so adding,
 * replacing, removing and reading agree on which names are equal. Cancelling and registering a
 * wake callback meet under one mutex, which settles which of the two calls runs the callback. The
 * callback itself runs after the lock is released.
 */
#include "app/src/http/message.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace torvex::http {

namespace {

// Folds only A to Z by hand, so the result does not depend on the locale. The size check must come
// first: std::equal reads as many characters of `b` as `a` has.
bool same_name(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// An unlisted code such as 599 yields an empty view, which status_text() takes as unknown. The
// views point at literals and stay valid after the call.
std::string_view reason_phrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

}  // namespace

void HeaderList::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HeaderList::set(std::string name, std::string value) {
  // Must run before the move below, while `name` still holds its text. The new field goes to the
  // end: A, B, A becomes B, A after setting A.
  remove(name);
  add(std::move(name), std::move(value));
}

void HeaderList::remove(std::string_view name) {
  // `name` must not point into this list's own strings, because erasing moves fields while later
  // comparisons still read it.
  std::erase_if(fields_, [&](const Field& f) { return same_name(f.first, name); });
}

// The view points into the stored field, so it lasts only until the list changes or dies. A field
// with an empty value still gives an engaged optional, which contains() relies on.
std::optional<std::string_view> HeaderList::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (same_name(f.first, name)) return f.second;
  }
  return std::nullopt;
}

std::vector<std::string_view> HeaderList::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (same_name(f.first, name)) out.push_back(f.second);
  }
  return out;
}

// Shared by all copies of one Cancel. The mutex guards `wake`; the flag is atomic so that
// cancelled() can read it without locking, and it is never set back to false.
struct Cancel::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::function<void()> wake;
};

Cancel::Cancel() : state_(std::make_shared<State>()) {}

void Cancel::cancel() const {
  std::function<void()> wake;
  {
    std::lock_guard lock(state_->mutex);
    // exchange() returns the old value, so only the first cancel goes on to take the callback.
    if (state_->cancelled.exchange(true)) return;
    // Taken out under the lock but called after it, so a callback that uses this Cancel again does
    // not deadlock on the mutex.
    wake = std::move(state_->wake);
  }
  if (wake) wake();
}

bool Cancel::cancelled() const { return state_->cancelled.load(); }

void Cancel::on_cancel(std::function<void()> wake) const {
  {
    std::lock_guard lock(state_->mutex);
    // Checked under the same lock that cancel() holds while it sets the flag. A later cancel finds
    // the stored callback; an earlier one makes this call run it below, so none is lost in
    // between.
    if (!state_->cancelled) {
      state_->wake = std::move(wake);
      return;
    }
  }
  if (wake) wake();
}

// The qualification is needed: inside the member, plain status_text would find the member itself,
// which takes no argument.
std::string Response::status_text() const { return http::status_text(status); }

std::string status_text(int code) {
  auto reason = reason_phrase(code);
  if (reason.empty()) return fmt::format("{} <unknown status code>", code);
  return fmt::format("{} {}", code, reason);
}

std::string_view failure_kind_text(FailureKind kind) {
  switch (kind) {
    case FailureKind::timeout:
      return "timeout";
    case FailureKind::connect:
      return "connect";
    case FailureKind::tls:
      return "tls";
    case FailureKind::cancelled:
      return "cancelled";
    case FailureKind::other:
      break;
  }
  return "other";
}

}  // namespace torvex::http
