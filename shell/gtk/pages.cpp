// Pages: the bridge from the page to the application, navigation and permission policy, and the
// URI schemes (the app's own assets and the schemes the application registers).
#include "runtime/log.hpp"
#include "shell/core/assets.hpp"
#include "shell/core/permissions.hpp"
#include "shell/core/router.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/gtk/scheme_body.hpp"

#include <libsoup/soup.h>

namespace shell::gtk::detail {

namespace {

// Lists what may leave the app for the system's handler. A file: or velto: link matches no
// pattern, so on_decide_policy refuses it.
bool external_scheme(const std::string& uri) {
  return core::url_in_scope({"http://*", "https://*", "mailto:*", "tel:*"}, uri);
}

void finish_request(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                    const std::vector<std::pair<std::string, std::string>>& headers, GInputStream* stream,
                    gint64 length) {
  auto response = GRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream, length));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), soup_status_get_phrase(status));
  if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!content_type.empty()) soup_message_headers_replace(h, "Content-Type", content_type.c_str());
  // Replaces instead of appending: of a repeated name the last value wins, and a Content-Type in
  // headers overrides the one set above.
  for (const auto& [k, v] : headers) soup_message_headers_replace(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

// Turns one message from the page into an Invoke for core::route_invoke. The message is a JSON
// string: {"cmd":"x","args":{}} fills payload, while {"cmd":"x","bytes":"AQID"} fills body with
// the three bytes 1, 2 and 3. A malformed message or an exception from routing is answered through
// the responder, so the page's call fails instead of staying open.
void GtkShell::on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
  auto* w = static_cast<Window*>(data);
  GtkShell* self = w->shell;
  webkit_script_message_reply_ref(reply);
  // Both references are released on the main thread when the answer goes back (once).
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  // The page learns of the answer on the main loop, whichever thread gives it.
  Responder responder([reply, js](bool ok, std::string text) {
    // A success text goes in as it is, so it must already be JSON: 5 gives {"ok":true,"value":5}.
    // An error text is plain and gets quoted here, with invalid UTF-8 replaced because dump would
    // otherwise throw.
    std::string envelope = ok ? "{\"ok\":true,\"value\":" + text + "}"
                              : "{\"ok\":false,\"error\":" + Json(text).dump(-1, ' ', false, Json::error_handler_t::replace) + "}";
    post_main([reply, js, envelope = std::move(envelope)] {
      auto context = GRef<JSCContext>::adopt(js);
      auto result = GRef<JSCValue>::adopt(jsc_value_new_string(context.get(), envelope.c_str()));
      webkit_script_message_reply_return_value(reply, result.get());
      webkit_script_message_reply_unref(reply);
    });
  });

  Invoke invoke;
  invoke.window = w->label;
  invoke.responder = responder;
  if (!jsc_value_is_string(value)) {
    responder.reject("malformed invocation");
    return;
  }
  gchar* raw = jsc_value_to_string(value);
  // Bad JSON gives a discarded value instead of an exception, and the is_object test below turns
  // it away.
  Json message = Json::parse(raw, nullptr, false);
  g_free(raw);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    responder.reject("malformed invocation");
    return;
  }
  invoke.command = message["cmd"].get<std::string>();
  if (message.contains("bytes") && message["bytes"].is_string()) {
    gsize len = 0;
    guchar* bytes = g_base64_decode(message["bytes"].get_ref<const std::string&>().c_str(), &len);
    invoke.bytes = true;
    // Uses the decoded length, since the data may contain zero bytes.
    invoke.body.assign(reinterpret_cast<const char*>(bytes), len);
    g_free(bytes);
  } else {
    // A message without args reaches the command as JSON null.
    invoke.payload = message.contains("args") ? message["args"] : Json(nullptr);
  }
  core::Caller caller;
  caller.label = w->label;
  // Read anew for each message, because the view may have navigated since the last one; null
  // becomes an empty address.
  const gchar* uri = webkit_web_view_get_uri(w->view);
  caller.page_uri = uri ? uri : "";
  // Points into the window's own spec rather than a copy, so it is valid only as long as the
  // window.
  if (w->call) caller.call = &*w->call;
  try {
    core::route_invoke(*self, self->builder_, caller, std::move(invoke));
  } catch (const std::exception& e) {
    // The responder kept back here is still usable although invoke has been moved away.
    responder.reject(e.what());
  }
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Other decisions, such as those on responses, are left to WebKit's default; the cast below
  // holds only for these two types.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request);
  // A call window may move only within its call's origin, any other window only within the app's.
  std::string own = w->call ? core::uri_origin(w->call->origin + "/") : std::string(kAppOrigin);
  std::string origin = core::uri_origin(uri);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (origin == own || uri == "about:blank")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else leaves the app: web and mail links go to the system's handler, the rest is refused.
  webkit_policy_decision_ignore(decision);
  if (external_scheme(uri)) w->shell->open_url(uri, [uri](std::optional<std::string> error) {
      if (error) VLOG_WARN(kLog, "could not open a link: {}", *error);
    });
  return TRUE;
}

// Settles a request at once, without a prompt, from its kind, the devices wanted, the window and
// the address of the page shown. A request that is neither capture nor geolocation goes in as
// "other" with both devices unset.
gboolean GtkShell::on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const gchar* uri = webkit_web_view_get_uri(view);
  core::PermissionRequest kind = core::PermissionRequest::other;
  core::CaptureDevices devices;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    kind = core::PermissionRequest::capture;
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    devices.audio = webkit_user_media_permission_is_for_audio_device(media);
    devices.video = webkit_user_media_permission_is_for_video_device(media);
  } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    kind = core::PermissionRequest::geolocation;
  }
  // A window with a call spec doesn't count as the main window, whatever its label.
  bool main_window = !w->call && w->label == w->shell->context_.main_window.label;
  if (core::permission_granted(kind, devices, main_window, uri ? uri : ""))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

void GtkShell::on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  std::string path = core::uri_path(webkit_uri_scheme_request_get_uri(request));
  auto served = core::serve_asset(self->context_, path);
  // Any status but 200 reaches the page as a failed load, not as a response with that status.
  if (served.status != 200) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // Copies the body, so the stream stays valid when WebKit reads it after served is gone.
  GBytes* bytes = g_bytes_new(served.body.data(), served.body.size());
  auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  finish_request(request, 200, served.content_type, served.headers, stream.get(),
                 static_cast<gint64>(served.body.size()));
}

void GtkShell::on_custom_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  std::string scheme = webkit_uri_scheme_request_get_scheme(request);
  const SchemeHandler* handler = nullptr;
  // The search doesn't stop at a match, so of two handlers for one scheme the last is used.
  for (const auto& [name, h] : self->builder_.schemes)
    if (name == scheme) handler = &h;
  if (!handler) return;
  SchemeRequest req;
  req.uri = webkit_uri_scheme_request_get_uri(request);
  const gchar* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    const char *name, *value;
    soup_message_headers_iter_init(&it, h);
    while (soup_message_headers_iter_next(&it, &name, &value)) req.headers.emplace_back(name, value);
  }
  // The answer may come from any thread; its body (a cached file, say) is opened off the main
  // thread, and WebKit gets it on the main thread.
  // The reference taken here is released on the main thread, where WebKit's objects live, once
  // the answer is handed over (the responder answers at most once).
  g_object_ref(request);
  SchemeResponder responder([request](SchemeResponse r) {
    // Both are appended last and finish_request replaces by name, so they win over values the
    // handler set. The second lets the app's pages read these answers, which come from another
    // scheme and so another origin.
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
    prepare_scheme_answer(std::move(r), [request](SchemeResponse r, SchemeBody body) {
      auto held = GRef<WebKitURISchemeRequest>::adopt(request);
      // Without a stream there is no body to serve, and the page gets a load error with the code
      // and text given instead of r's status.
      if (!body.stream) {
        GError* error = g_error_new_literal(G_IO_ERROR, body.error_code, body.error_text.c_str());
        webkit_uri_scheme_request_finish_error(held.get(), error);
        g_error_free(error);
        return;
      }
      finish_request(held.get(), r.status, r.content_type, r.headers, body.stream.get(), body.length);
    });
  });
  try {
    (*handler)(*self, std::move(req), responder);
  } catch (const std::exception& e) {
    // Gives a handler that throws before answering a 500 with the exception's text, so that the
    // request doesn't stay open.
    SchemeResponse failure;
    failure.status = 500;
    failure.content_type = "text/plain";
    failure.body = e.what();
    responder.respond(std::move(failure));
  }
}

}  // namespace shell::gtk::detail
