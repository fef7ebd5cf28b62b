// Drives the test peer (peer.mjs, an independent Matrix client in Node) from C++ tests.
// One PeerProcess is one signed-in device. See README.md beside this file for the commands.
//
//   velto::testing::PeerProcess bob;
//   auto me = bob.call("login", {{"base_url", hs}, {"user", "bob"}, {"password", "pw"}});
//   auto id = bob.send_request("wait_message", {{"room_id", room}, {"body", "hi"}});
//   ... let our client send "hi" ...
//   auto msg = bob.await_reply(id);
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace velto::testing {

// A command the peer answered with "ok": false.
class PeerError : public std::runtime_error {
public:
  PeerError(const std::string& cmd, const nlohmann::json& reply)
      : std::runtime_error(cmd + ": " + reply.value("error", std::string("unknown error"))),
        errcode(reply.value("errcode", std::string())),
        http_status(reply.value("http_status", 0)) {}
  std::string errcode;  // the homeserver's errcode, empty when the peer itself refused
  int http_status;      // 0 when the homeserver was not involved
};

class PeerProcess {
public:
  using json = nlohmann::json;

  // The script: VELTO_PEER_SCRIPT from the environment, else the path the build passes in
  // (tests/CMakeLists.txt), else peer.mjs next to this header when __FILE__ is absolute.
  explicit PeerProcess(std::filesystem::path script = default_script()) {
    int in[2], out[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
      throw std::runtime_error(std::string("peer: socketpair: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string node = "node";
    std::string path = script.string();
    char* argv[] = {node.data(), path.data(), nullptr};
    int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[1]);
    close(out[1]);
    to_peer_ = in[0];
    from_peer_ = out[0];
    if (rc != 0) {
      close(to_peer_);
      close(from_peer_);
      throw std::runtime_error(std::string("peer: cannot start node: ") + std::strerror(rc));
    }
  }

  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Closing stdin stops the peer; it gets 10 s before it is killed.
  ~PeerProcess() {
    close(to_peer_);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        close(from_peer_);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    close(from_peer_);
  }

  static std::filesystem::path default_script() {
    if (const char* s = std::getenv("VELTO_PEER_SCRIPT"); s && *s) return s;
#ifdef VELTO_PEER_SCRIPT_PATH
    return VELTO_PEER_SCRIPT_PATH;
#else
    return std::filesystem::path(__FILE__).parent_path() / "peer.mjs";
#endif
  }

  // Sends a request and returns its id without waiting, so a test can act while the peer waits.
  int send_request(const std::string& cmd, json params = json::object()) {
    if (!params.is_object()) throw std::invalid_argument("peer: parameters must be a JSON object");
    int id = next_id_++;
    params["id"] = id;
    params["cmd"] = cmd;
    commands_[id] = cmd;
    std::string line = params.dump() + "\n";
    for (size_t done = 0; done < line.size();) {
      ssize_t n = ::send(to_peer_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("peer: cannot write to the peer (it exited?)");
      done += static_cast<size_t>(n);
    }
    return id;
  }

  // The result of request `id`; throws PeerError when the peer answered with an error, and
  // std::runtime_error when no answer came within `limit` or the peer exited.
  json await_reply(int id, std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto it = replies_.find(id); it != replies_.end()) {
        json reply = std::move(it->second);
        replies_.erase(it);
        std::string cmd = commands_[id];
        commands_.erase(id);
        if (reply.value("ok", false)) return reply.value("result", json::object());
        throw PeerError(cmd, reply);
      }
      read_line(deadline, id);
    }
  }

  json call(const std::string& cmd, json params = json::object(),
            std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    return await_reply(send_request(cmd, std::move(params)), limit);
  }

  // Notifications received so far ({"event": "...", ...}), oldest first.
  const std::vector<json>& events() const { return events_; }

private:
  void read_line(std::chrono::steady_clock::time_point deadline, int waiting_for) {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.empty()) continue;
        json msg = json::parse(line);
        if (msg.contains("event")) {
          events_.push_back(std::move(msg));
        } else if (msg.contains("id") && msg["id"].is_number_integer()) {
          int id = msg["id"].get<int>();
          replies_[id] = std::move(msg);
        } else {
          throw std::runtime_error("peer: unexpected line: " + line);
        }
        return;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        throw std::runtime_error("peer: no answer to " + commands_[waiting_for] + " in time");
      }
      pollfd p{from_peer_, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw std::runtime_error(std::string("peer: poll: ") + std::strerror(errno));
      if (r == 0) continue;
      char chunk[65536];
      ssize_t n = ::read(from_peer_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("peer: the peer exited while " + commands_[waiting_for] + " was pending");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_peer_ = -1;
  int from_peer_ = -1;
  int next_id_ = 1;
  std::string buffer_;
  std::map<int, json> replies_;
  std::map<int, std::string> commands_;
  std::vector<json> events_;
};

}  // namespace velto::testing
