/*
 * Answers the built-in plugin commands by comparing the command name, reading the arguments and
 * calling the app. handle_plugin_command returns true once it has taken a command, even if it
 * rejects it, and false for an unknown name, a plugin the builder has switched off or an
 * invocation with bytes. Dialogs and URL opening answer through callbacks that hold their own
 * responder; the other commands answer before the function returns.
 */
#include "shell/core/plugins.hpp"

namespace shell::core {

namespace {

// A payload that is no object, a missing key and a value of another type all give the fallback.
// Nothing is converted, so a title of 5 counts as absent, while an empty string counts as given.
std::string string_arg(const Json& payload, const char* key, std::string fallback = {}) {
  if (payload.is_object()) {
    auto it = payload.find(key);
    if (it != payload.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// Just a JSON true counts; 1 and "true" give false.
bool bool_arg(const Json& payload, const char* key) {
  if (!payload.is_object()) return false;
  auto it = payload.find(key);
  return it != payload.end() && it->is_boolean() && it->get<bool>();
}

// Skips malformed parts instead of failing: extensions ["png", 3] become "png" alone, and a filter
// without a name is kept with an empty one.
std::vector<FileFilter> filters_arg(const Json& payload) {
  std::vector<FileFilter> out;
  // The key is checked before [] is used, since [] on a const JSON object requires the key to
  // exist.
  if (!payload.is_object() || !payload.contains("filters") || !payload["filters"].is_array()) return out;
  for (const auto& f : payload["filters"]) {
    if (!f.is_object()) continue;
    FileFilter filter;
    filter.name = string_arg(f, "name");
    if (f.contains("extensions") && f["extensions"].is_array())
      for (const auto& e : f["extensions"])
        if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
    out.push_back(std::move(filter));
  }
  return out;
}

MessageKind kind_arg(const Json& payload) {
  auto k = string_arg(payload, "kind", "info");
  if (k == "warning") return MessageKind::warning;
  if (k == "error") return MessageKind::error;
  return MessageKind::info;
}

}  // namespace

bool handle_plugin_command(AppHandle& app, const Builder& builder, const Caller& caller, Invoke& invoke) {
  const std::string& cmd = invoke.command;
  const Json& args = invoke.payload;
  const Responder& r = invoke.responder;
  // The commands below read named arguments, which an invocation with raw bytes doesn't have.
  if (invoke.bytes) return false;

  if (cmd == "plugin:app|version") {
    r.resolve_json(app.context().package.version);
    return true;
  }
  if (cmd == "plugin:app|name") {
    r.resolve_json(app.context().package.product_name);
    return true;
  }
  if (cmd == "plugin:app|identifier") {
    r.resolve_json(app.context().package.identifier);
    return true;
  }

  if (builder.plugin_dialog) {
    if (cmd == "plugin:dialog|message") {
      MessageDialog d;
      d.message = string_arg(args, "message");
      d.title = string_arg(args, "title", app.context().package.product_name);
      d.kind = kind_arg(args);
      d.buttons = string_arg(args, "buttons", "Ok") == "OkCancel" ? MessageButtons::ok_cancel : MessageButtons::ok;
      // Capturing `r` copies the responder although `r` is a reference, so the callback doesn't
      // depend on `invoke` still existing when the user answers.
      app.message_dialog(std::move(d), [r](bool ok) { r.resolve_json(ok ? "Ok" : "Cancel"); });
      return true;
    }
    if (cmd == "plugin:dialog|open") {
      OpenDialog d;
      d.multiple = bool_arg(args, "multiple");
      d.directory = bool_arg(args, "directory");
      d.title = string_arg(args, "title");
      d.default_path = string_arg(args, "defaultPath");
      d.filters = filters_arg(args);
      // Saved beforehand because `d` is moved into the call, and the callback needs it to choose
      // the shape of the answer.
      bool multiple = d.multiple;
      app.open_dialog(std::move(d), [r, multiple](std::optional<std::vector<std::string>> paths) {
        // A cancelled dialog and an empty selection both give null, which also keeps front() away
        // from an empty list. Otherwise the page gets an array if it asked for several paths, even
        // for a single one, and a plain string if not.
        if (!paths || paths->empty())
          r.resolve("null");
        else if (multiple)
          r.resolve_json(*paths);
        else
          r.resolve_json(paths->front());
      });
      return true;
    }
    if (cmd == "plugin:dialog|save") {
      SaveDialog d;
      d.default_name = string_arg(args, "defaultPath");
      d.title = string_arg(args, "title");
      d.filters = filters_arg(args);
      app.save_dialog(std::move(d), [r](std::optional<std::string> path) {
        if (path)
          r.resolve_json(*path);
        else
          r.resolve("null");
      });
      return true;
    }
  }

  if (builder.plugin_opener && cmd == "plugin:opener|open_url") {
    auto url = string_arg(args, "url");
    // The scope is tested before the app sees the URL. A refusal still returns true, as the
    // command has been answered; a missing url arrives here as "".
    if (!url_in_scope(app.context().capability.opener_scope, url)) {
      r.reject(url_denied_text(url));
      return true;
    }
    app.open_url(url, [r](std::optional<std::string> error) {
      if (error)
        r.reject(*error);
      else
        r.resolve("null");
    });
    return true;
  }

  if (builder.plugin_notification) {
    if (cmd == "plugin:notification|notify") {
      // Accepts the fields under "options", as the page script sends them, or directly in the
      // arguments.
      const Json& opts = args.is_object() && args.contains("options") && args["options"].is_object() ? args["options"] : args;
      Notification n;
      n.title = string_arg(opts, "title");
      n.body = string_arg(opts, "body");
      // Sound stays on unless "silent" is a JSON true.
      n.sound = !(opts.is_object() && opts.contains("silent") && opts["silent"].is_boolean() && opts["silent"].get<bool>());
      app.notify(std::move(n));
      r.resolve("null");
      return true;
    }
    if (cmd == "plugin:notification|is_permission_granted") {
      // A fixed answer, like "granted" below; no permission state is looked up.
      r.resolve("true");
      return true;
    }
    if (cmd == "plugin:notification|request_permission" || cmd == "plugin:notification|permission_state") {
      r.resolve_json("granted");
      return true;
    }
  }

  // Window requests act on the calling window.
  if (cmd == "plugin:window|set_focus") {
    // The label comes from the caller and not from the arguments, so a page can't name another
    // window.
    app.focus_window(caller.label);
    r.resolve("null");
    return true;
  }
  if (cmd == "plugin:window|unminimize") {
    app.unminimize_window(caller.label);
    r.resolve("null");
    return true;
  }
  return false;
}

}  // namespace shell::core
