// Windows: window events and closing, call windows, and files dragged in from outside, which are
// reported to the page with their paths.
#include "runtime/log.hpp"
#include "shell/core/page_script.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"

namespace shell::gtk::detail {

// Application-wide hooks run before the window's own, and all receive the same event object, so a
// close prevented by one hook is still seen by the caller after the later ones. A hook that throws
// a std::exception is logged and the next one still runs.
void GtkShell::dispatch(Window& w, WindowEvent& event) {
  for (auto& hook : builder_.window_event_hooks) {
    try {
      hook(*this, event);
    } catch (const std::exception& e) {
      VLOG_ERROR(kLog, "window-event hook failed: {}", e.what());
    }
  }
  // Iterates over a copy, so a hook may add to w.hooks without invalidating this loop; an added
  // hook first runs for the next event.
  auto hooks = w.hooks;
  for (auto& hook : hooks) {
    try {
      hook(*this, event);
    } catch (const std::exception& e) {
      VLOG_ERROR(kLog, "window-event hook failed: {}", e.what());
    }
  }
}

// gtk_widget_destroy does not emit delete-event, so the hooks must be asked here. Without this
// dispatch, a close made from code would skip the chance to prevent it.
void GtkShell::request_close(Window& w) {
  WindowEvent event(WindowEvent::Kind::close_requested, w.label);
  dispatch(w, event);
  if (!event.close_prevented()) gtk_widget_destroy(w.window);
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  WindowEvent event(WindowEvent::Kind::close_requested, w->label);
  w->shell->dispatch(*w, event);
  // TRUE stops GTK's default handling, which would destroy the window; FALSE lets the destruction
  // go ahead.
  return event.close_prevented() ? TRUE : FALSE;
}

void GtkShell::on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GtkShell* self = w->shell;
  // Copied because the label is needed for the map lookup after the hooks have run.
  std::string label = w->label;
  {
    // The label leaves labels_ before the destroyed event goes out, while the record stays in
    // windows_ until the hooks have finished. The lock is released first, so hooks do not run
    // under labels_mutex_.
    std::lock_guard lock(self->labels_mutex_);
    self->labels_.erase(label);
  }
  WindowEvent event(WindowEvent::Kind::destroyed, label);
  self->dispatch(*w, event);
  auto it = self->windows_.find(label);
  if (it != self->windows_.end()) {
    auto owned = std::move(it->second);
    self->windows_.erase(it);
    // Handlers that carry this Window as their data are removed before the content reference is
    // dropped, so they cannot fire on a record about to be freed.
    g_signal_handlers_disconnect_by_data(owned->content.get(), owned.get());
    owned->content.reset();
    // The Window record must outlive this signal emission; free it afterwards.
    post_main([owned = std::shared_ptr<Window>(std::move(owned))] {});
  }
}

void GtkShell::create_call_window(CallWindowSpec spec, Done done) {
  post_main([this, spec = std::move(spec), done = std::move(done)]() mutable {
    // The label is checked inside the main-loop task, not when the call is made, so it is compared
    // with the windows that exist at the moment of creation.
    if (windows_.count(spec.label)) {
      if (done) done("a window with label `" + spec.label + "` already exists");
      return;
    }
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(spec.width), static_cast<int>(spec.height));
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(spec.min_width);
    hints.min_height = static_cast<int>(spec.min_height);
    // GDK_HINT_MIN_SIZE makes GTK read just the two minimum fields; the zeroes in the rest of
    // hints set no limit.
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_application_add_window(app_, GTK_WINDOW(win));
    // Copied before spec is moved into make_window, since the load below still needs it.
    std::string url = spec.url;
    Window& w = make_window(spec.label, win, std::move(spec));
    webkit_web_view_load_uri(w.view, url.c_str());
    gtk_widget_show_all(win);
    // Success means that the window exists and loading was requested, not that the page has
    // finished loading.
    if (done) done(std::nullopt);
  });
}

void GtkShell::attach_drag_and_drop(Window& w) {
  GtkWidget* view = GTK_WIDGET(w.view);
  auto external_files = [](GdkDragContext* ctx) {
    if (gtk_drag_get_source_widget(ctx)) return false;  // a drag inside the page is the page's own
    for (GList* l = gdk_drag_context_list_targets(ctx); l; l = l->next) {
      gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(l->data));
      bool uri_list = g_strcmp0(name, "text/uri-list") == 0;
      g_free(name);
      if (uri_list) return true;
    }
    return false;
  };
  // Static storage lets the member functions of the local struct below use this lambda; a local
  // class cannot use automatic variables of the enclosing function.
  static auto report = [](Window* w, Json event) {
    auto script = core::drag_drop_script(event.dump());
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  };
  // Static members have no hidden this argument, so they can serve as GTK callbacks. State is kept
  // on the Window between motions, and on the drag context for one particular drag.
  struct Callbacks {
    static gboolean motion(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
      auto* w = static_cast<Window*>(data);
      // Returning FALSE leaves the drag to the handlers that follow, so drags within the page, and
      // drags without a URI list, keep their usual handling.
      if (gtk_drag_get_source_widget(ctx)) return FALSE;
      bool files = false;
      for (GList* l = gdk_drag_context_list_targets(ctx); l; l = l->next) {
        gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(l->data));
        files = files || g_strcmp0(name, "text/uri-list") == 0;
        g_free(name);
      }
      if (!files) return FALSE;
      gdk_drag_status(ctx, GDK_ACTION_COPY, time);
      Json position = {{"x", x}, {"y", y}};
      // Motion repeats while the pointer moves; drag_inside turns the first one into "enter" and
      // later ones into "over". Three motions give enter, over, over.
      if (!w->drag_inside) {
        w->drag_inside = true;
        // Paths arrive only with the drop; "enter" reports where the drag came in.
        report(w, {{"type", "enter"}, {"paths", Json::array()}, {"position", position}});
      } else {
        report(w, {{"type", "over"}, {"position", position}});
      }
      return TRUE;
    }
    static void leave(GtkWidget*, GdkDragContext* ctx, guint, gpointer data) {
      auto* w = static_cast<Window*>(data);
      if (gtk_drag_get_source_widget(ctx) || !w->drag_inside) return;
      // GTK sends leave before a drop too; a drop clears drag_inside after this runs.
      g_object_set_data(G_OBJECT(ctx), "velto-left", GINT_TO_POINTER(1));
      // The decision waits for a later main-loop turn, by which time a drop has set its mark on
      // the context. The shared reference keeps that context alive until then. Without the delay,
      // a drop would first be reported as "leave".
      post_main([w, ctx = GRef<GdkDragContext>::share(ctx)] {
        if (!g_object_get_data(G_OBJECT(ctx.get()), "velto-dropped") && w->drag_inside) {
          w->drag_inside = false;
          report(w, {{"type", "leave"}});
        }
      });
    }
    static gboolean drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
      if (gtk_drag_get_source_widget(ctx)) return FALSE;
      // The mark and position must be stored before the data is requested: received ignores
      // unmarked contexts and takes the drop position from here.
      g_object_set_data(G_OBJECT(ctx), "velto-dropped", GINT_TO_POINTER(1));
      g_object_set_data(G_OBJECT(ctx), "velto-x", GINT_TO_POINTER(x));
      g_object_set_data(G_OBJECT(ctx), "velto-y", GINT_TO_POINTER(y));
      gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
      return TRUE;
    }
    static void received(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint, guint time,
                         gpointer data) {
      auto* w = static_cast<Window*>(data);
      // Data can also arrive for requests made by other handlers; without the drop mark it is left
      // to them.
      if (!g_object_get_data(G_OBJECT(ctx), "velto-dropped")) return;
      // Keeps the remaining handlers of the view from processing the same drop a second time.
      g_signal_stop_emission_by_name(w->view, "drag-data-received");
      Json paths = Json::array();
      gchar** uris = gtk_selection_data_get_uris(sel);
      for (gchar** u = uris; u && *u; ++u) {
        // Decodes a file URI into a local path, so a name written a%20b.txt becomes "a b.txt". A
        // URI that is not a local file gives null and is skipped; a drop of such URIs alone is
        // still reported, with an empty paths list.
        gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
        if (path) paths.push_back(path);
        g_free(path);
      }
      g_strfreev(uris);
      w->drag_inside = false;
      Json position = {{"x", GPOINTER_TO_INT(g_object_get_data(G_OBJECT(ctx), "velto-x"))},
                       {"y", GPOINTER_TO_INT(g_object_get_data(G_OBJECT(ctx), "velto-y"))}};
      report(w, {{"type", "drop"}, {"paths", paths}, {"position", position}});
      // Ends the drag begun by drop as successful; the FALSE argument tells the source not to
      // delete the original data, as this was a copy.
      gtk_drag_finish(ctx, TRUE, FALSE, time);
    }
  };
  (void)external_files;
  // Each handler keeps the address of w, so the Window must stay at that address for as long as
  // the view can emit these signals.
  g_signal_connect(view, "drag-motion", G_CALLBACK(&Callbacks::motion), &w);
  g_signal_connect(view, "drag-leave", G_CALLBACK(&Callbacks::leave), &w);
  g_signal_connect(view, "drag-drop", G_CALLBACK(&Callbacks::drop), &w);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(&Callbacks::received), &w);
}

}  // namespace shell::gtk::detail
