#pragma once
// The single-instance hand-over when there is no session bus: the running instance listens on a
// Unix socket in the owner-only data directory; a later launch sends it its arguments and working
// directory and ends.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

typedef struct _GSocketService GSocketService;

namespace shell::gtk {

class InstanceSocket {
 public:
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // Listens at `path` (replacing a stale socket). Connections from other users are refused.
  // Handlers run on the GLib main loop.
  InstanceSocket(std::filesystem::path path, Handler handler);
  ~InstanceSocket();
  InstanceSocket(const InstanceSocket&) = delete;
  InstanceSocket& operator=(const InstanceSocket&) = delete;

  bool listening() const { return service_ != nullptr; }

  // Hands the launch over to an instance listening at `path`; true when one took it.
  static bool hand_over(const std::filesystem::path& path, const std::vector<std::string>& args,
                        const std::string& cwd);

  // The message format, for tests.
  static std::string encode(const std::vector<std::string>& args, const std::string& cwd);
  static bool decode(const std::string& line, std::vector<std::string>& args, std::string& cwd);

 private:
  std::filesystem::path path_;
  Handler handler_;
  GSocketService* service_ = nullptr;
};

}  // namespace shell::gtk
