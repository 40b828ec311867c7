// torvex-fake-files: a model host for shell checks. Serves the folder named
// by TORVEX_FAKE_FILES_ROOT; a file "<served file>.fake" beside a file
// changes how it is served, by the words it holds:
//   404       answers 404 Not Found
//   nolength  sends no Content-Length (the body ends with the connection)
//   redirect  answers 302 to the same path with "?hop=1" first
//   stall     sends the header, then nothing
//   cut       closes after half the body
//   extra     sends one byte more than the file holds
// Requests are logged (GET /__fake/log); scripted rules go first.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "tests/fakes/common/fake_server.h"

namespace {

namespace fs = std::filesystem;
using torvex::fakes::Answer;
using torvex::fakes::FakeRequest;
using torvex::fakes::Framing;

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<Answer> serve_file(const fs::path& root, const FakeRequest& request) {
  if (request.method != "GET" || request.path.find("..") != std::string::npos) return std::nullopt;
  fs::path file = root / request.path.substr(1);
  std::set<std::string> words;
  if (auto behaviour = read_file(file.string() + ".fake")) {
    std::istringstream in(*behaviour);
    for (std::string word; in >> word;) words.insert(word);
  }
  Answer answer;
  if (words.contains("404")) {
    answer.status = 404;
    answer.body = "not found";
    return answer;
  }
  if (words.contains("redirect") && request.query != "hop=1") {
    answer.status = 302;
    answer.headers = {{"Location", request.path + "?hop=1"}};
    return answer;
  }
  auto body = read_file(file);
  if (!body || fs::is_directory(file)) return std::nullopt;
  answer.headers = {{"Content-Type", "application/octet-stream"}};
  answer.body = std::move(*body);
  if (words.contains("extra")) answer.body.push_back('\x5a');
  if (words.contains("nolength")) answer.framing = Framing::close;
  if (words.contains("stall")) answer.stall_after = 0;
  if (words.contains("cut")) answer.cut_after = answer.body.size() / 2;
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  const char* root = std::getenv("TORVEX_FAKE_FILES_ROOT");
  fs::path folder = root != nullptr ? fs::path(root) : fs::current_path();
  return torvex::fakes::run_fake_program(
      argc, argv, "torvex-fake-files", [folder](torvex::fakes::FakeServer& server) {
        server.set_handler(
            [folder](const FakeRequest& request) { return serve_file(folder, request); });
        return std::shared_ptr<void>();
      });
}
