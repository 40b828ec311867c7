#pragma once
// The program's one HTTP client. Transfers run on the client's own transfer
// thread; `start` returns at once and the completion is handed to the
// poster (the runtime's worker pool), so a request waiting on the network
// holds no worker. Every member may be called from any thread.

#include <functional>
#include <memory>
#include <string>

#include "app/src/http/message.h"

namespace torvex::http {

struct ClientOptions {
  /// Sent with every request unless the request names the field itself.
  HeaderList default_headers;
  std::string user_agent = "torvexd";
  /// Runs completions; null runs them on the transfer thread, where they
  /// must be short and must not wait on the client.
  std::function<void(std::function<void()>)> post;
};

using Completion = std::function<void(Result)>;

class Client {
 public:
  explicit Client(ClientOptions options = {});
  /// Ends every transfer as cancelled and joins the transfer thread.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Starts `request`; `completion` runs exactly once.
  void start(Request request, Completion completion);

  /// Runs `request` and waits for it: only for code already on a thread that
  /// may block (never the transfer thread itself).
  Result send(Request request);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace torvex::http
