// A headless Chromium driven over the DevTools protocol on a pipe (--remote-debugging-pipe: JSON
// messages ending in NUL, commands on its descriptor 3, answers and events on its descriptor 4).
// Test thread only; every wait has a time-out.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"

namespace vt::monitor::test {

// Runs Chromium as a child process and exchanges JSON messages with it over two pipes. The
// constructor spawns it, and started() must be checked before anything else is used. Every command
// goes through call(), which numbers it, writes it and reads until the answer with that number
// arrives; open() and eval() are built on it. open() yields the session id that eval() needs to
// reach the page. The destructor asks the browser to close over the same pipes, then reaps it.
constexpr const char* kChromium = "/usr/bin/chromium";

class Browser {
 public:
  explicit Browser(const std::string& profile_dir) {
    int to_browser[2], from_browser[2];
    if (pipe2(to_browser, O_CLOEXEC) != 0 || pipe2(from_browser, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {kChromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                     // Names resolve to nothing but loopback: Chromium asks the
                                     // machine's resolver for its vendor's hosts otherwise.
                                     "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                     "--user-data-dir=" + profile_dir, "--remote-debugging-pipe", "about:blank"};
    if (geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const std::string log = profile_dir + "/chromium.log";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_adddup2(&fa, to_browser[0], 3);
    posix_spawn_file_actions_adddup2(&fa, from_browser[1], 4);
    if (posix_spawn(&pid_, kChromium, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_browser[0]);
    ::close(from_browser[1]);
    out_ = to_browser[1];
    in_ = from_browser[0];
  }
  ~Browser() {
    if (pid_ > 0) {
      call("Browser.close", nlohmann::json::object(), "", std::chrono::seconds(5));
      int status;
      bool ended =
          vt::test::wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(10));
      if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  bool started() const { return pid_ > 0; }

  // Sends a command and waits for its answer. Result: the answer's "result", nullopt on an error
  // answer or time-out.
  std::optional<nlohmann::json> call(const std::string& method, const nlohmann::json& params,
                                     const std::string& session = "",
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // Ids start at 1, so a message without an id, read as 0 below, never passes for an answer.
    nlohmann::json msg = {{"id", ++id_}, {"method", method}, {"params", params}};
    if (!session.empty()) msg["sessionId"] = session;
    std::string text = msg.dump();
    text.push_back('\0');
    if (::write(out_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::nullopt;
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // One read can bring several messages or part of one. Whole ones are taken off in order, and
      // events or answers to earlier commands are dropped; an incomplete tail stays in buf_ for
      // the next read. Text that does not parse yields a non-object and is skipped.
      for (size_t nul; (nul = buf_.find('\0')) != std::string::npos;) {
        auto answer = nlohmann::json::parse(buf_.substr(0, nul), nullptr, false);
        buf_.erase(0, nul + 1);
        if (answer.is_object() && answer.value("id", 0) == id_) {
          if (answer.contains("error")) return std::nullopt;
          return answer["result"];
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{in_, POLLIN, 0};
      // A time-out or an interrupted poll goes back to the deadline check, which ends the wait.
      if (::poll(&p, 1, int(left)) <= 0) continue;
      char tmp[65536];
      ssize_t n = ::read(in_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, size_t(n));
    }
  }

  // Opens `url` in a new page. Result: the page's session id ("" on failure).
  std::string open(const std::string& url) {
    auto target = call("Target.createTarget", {{"url", url}});
    if (!target) return "";
    // "flatten" lets the page's messages share this connection, told apart by the sessionId that
    // call() adds.
    auto attached = call("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}});
    return attached ? (*attached)["sessionId"].get<std::string>() : "";
  }

  // Evaluates `expression` in the page. Result: its value (returned by value), nullopt on failure.
  std::optional<nlohmann::json> eval(const std::string& session, const std::string& expression) {
    auto r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, session);
    // A script that throws still gets a normal answer, marked by exceptionDetails. An undefined
    // result has no "value" and comes back as JSON null.
    if (!r || r->contains("exceptionDetails")) return std::nullopt;
    return (*r)["result"].value("value", nlohmann::json());
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  int id_ = 0;
  std::string buf_;
};

}  // namespace vt::monitor::test
