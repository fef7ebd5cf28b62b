/*
 * Passes a later launch's arguments and working directory to the running instance as one line of
 * JSON over a Unix stream socket. The sender blocks in hand_over until it reads an "ok" line; the
 * listener works from GLib callbacks, where on_incoming checks the peer and on_line decodes the
 * message, acknowledges it and then runs the handler. Constructing a listener deletes whatever
 * lies at the path, so hand_over has to be tried first and the listener made only when it returns
 * false.
 */
#include "shell/gtk/instance_socket.hpp"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <memory>

namespace shell::gtk {

std::string InstanceSocket::encode(const std::vector<std::string>& args, const std::string& cwd) {
  // JSON escapes a newline inside an argument, so the one added here is the only one and can mark
  // the end of the message: "velto" in "/tmp" becomes {"args":["velto"],"cwd":"/tmp"} and a
  // newline. Bytes that aren't UTF-8 are replaced, as dump would otherwise throw.
  return nlohmann::json{{"args", args}, {"cwd", cwd}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "\n";
}

bool InstanceSocket::decode(const std::string& line, std::vector<std::string>& args, std::string& cwd) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object() || !j.contains("args") || !j["args"].is_array() || !j.contains("cwd") || !j["cwd"].is_string())
    return false;
  // From here a false return can leave args empty or partly filled, so the results count only on
  // true.
  args.clear();
  for (const auto& a : j["args"]) {
    if (!a.is_string()) return false;
    args.push_back(a.get<std::string>());
  }
  cwd = j["cwd"].get<std::string>();
  return true;
}

bool InstanceSocket::hand_over(const std::filesystem::path& path, const std::vector<std::string>& args,
                               const std::string& cwd) {
  GSocketClient* client = g_socket_client_new();
  // A socket operation that gets no answer within 2 seconds fails, so a hung instance doesn't
  // block the new launch for good.
  g_socket_client_set_timeout(client, 2);
  GSocketAddress* address = g_unix_socket_address_new(path.c_str());
  GSocketConnection* conn = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, nullptr);
  g_object_unref(address);
  g_object_unref(client);
  if (!conn) return false;
  std::string message = encode(args, cwd);
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(conn));
  bool ok = g_output_stream_write_all(out, message.data(), message.size(), nullptr, nullptr, nullptr);
  char reply[3] = {};
  gsize got = 0;
  // A listener that refuses the peer or can't decode the line closes without replying, which gives
  // fewer than 3 bytes and so false.
  if (ok)
    ok = g_input_stream_read_all(g_io_stream_get_input_stream(G_IO_STREAM(conn)), reply, 3, &got, nullptr, nullptr) &&
         got == 3 && std::string(reply, 3) == "ok\n";
  g_object_unref(conn);
  return ok;
}

namespace {
struct Pending {
  InstanceSocket::Handler* handler;
  GSocketConnection* conn;
  GDataInputStream* in;
};
void on_line(GObject*, GAsyncResult* result, gpointer d) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(d));
  gsize len = 0;
  gchar* line = g_data_input_stream_read_line_finish(p->in, result, &len, nullptr);
  std::vector<std::string> args;
  std::string cwd;
  bool ok = line && InstanceSocket::decode(std::string(line, len), args, cwd);
  g_free(line);
  // The acknowledgement goes out and the connection closes before the handler runs, so the sender
  // doesn't wait for the handler's work.
  if (ok) {
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(p->conn));
    g_output_stream_write_all(out, "ok\n", 3, nullptr, nullptr, nullptr);
  }
  g_object_unref(p->in);
  g_io_stream_close(G_IO_STREAM(p->conn), nullptr, nullptr);
  g_object_unref(p->conn);
  if (ok && *p->handler) (*p->handler)(std::move(args), std::move(cwd));
}

gboolean on_incoming(GSocketService*, GSocketConnection* conn, GObject*, gpointer data) {
  // Only the same user may hand over a launch.
  GCredentials* creds = g_socket_get_credentials(g_socket_connection_get_socket(conn), nullptr);
  // Missing credentials count as another user.
  bool same_user = creds && g_credentials_get_unix_user(creds, nullptr) == ::getuid();
  if (creds) g_object_unref(creds);
  if (!same_user) return TRUE;  // dropped
  // The service drops its reference when this function returns, so the pending read takes its own,
  // which on_line releases.
  auto* p = new Pending{static_cast<InstanceSocket::Handler*>(data), G_SOCKET_CONNECTION(g_object_ref(conn)),
                        g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(conn)))};
  g_data_input_stream_read_line_async(p->in, G_PRIORITY_DEFAULT, nullptr, &on_line, p);
  return TRUE;
}
}  // namespace

InstanceSocket::InstanceSocket(std::filesystem::path path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler)) {
  std::error_code ec;
  std::filesystem::remove(path_, ec);  // a socket left by a crashed instance
  GSocketAddress* address = g_unix_socket_address_new(path_.c_str());
  service_ = g_socket_service_new();
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service_), address, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, nullptr)) {
    g_object_unref(service_);
    service_ = nullptr;
  }
  g_object_unref(address);
  if (!service_) return;
  // The signal keeps the address of handler_, so the object must stay where it is; the deleted
  // copy operations rule out moves too.
  g_signal_connect(service_, "incoming", G_CALLBACK(&on_incoming), &handler_);
  g_socket_service_start(service_);
}

InstanceSocket::~InstanceSocket() {
  if (service_) {
    // Stopping only ends the accepting of connections; the socket stays open until the listener is
    // closed.
    g_socket_service_stop(service_);
    g_socket_listener_close(G_SOCKET_LISTENER(service_));
    g_object_unref(service_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
}

}  // namespace shell::gtk
