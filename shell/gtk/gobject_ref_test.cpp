/*
 * Follows the reference count of a real GObject while GRef holders adopt, share, copy, move and
 * release it, and uses a weak reference to see when it is freed.
 */
#include "shell/gtk/gobject_ref.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

using shell::gtk::GRef;

// Counts what happens to one object through a weak pointer and its reference count.
struct Probe {
  GObject* raw = G_OBJECT(g_simple_action_new("probe", nullptr));
  bool gone = false;
  // The object keeps this Probe's address until it is freed, so a Probe must stay where it is.
  Probe() { g_object_weak_ref(raw, +[](gpointer data, GObject*) { static_cast<Probe*>(data)->gone = true; }, this); }
  // Once gone is set, raw points to freed memory and must not be read.
  guint count() const { return gone ? 0 : G_OBJECT(raw)->ref_count; }
};

TEST(GRef, HoldsExactlyTheReferencesItTakes) {
  Probe probe;
  {
    auto held = GRef<GObject>::adopt(probe.raw);  // the creation's reference
    EXPECT_EQ(probe.count(), 1u);
    auto shared = GRef<GObject>::share(probe.raw);
    EXPECT_EQ(probe.count(), 2u);
    GRef<GObject> copy = shared;
    EXPECT_EQ(probe.count(), 3u);
    GRef<GObject> moved = std::move(copy);
    EXPECT_FALSE(copy);
    EXPECT_EQ(probe.count(), 3u);
    // The vector copies moved four times: 3 + 4 = 7.
    std::vector<GRef<GObject>> many(4, moved);
    EXPECT_EQ(probe.count(), 7u);
    many.clear();
    shared = GRef<GObject>();
    // Four went with the vector and one with shared, leaving held and moved.
    EXPECT_EQ(probe.count(), 2u);
    EXPECT_EQ(moved.get(), probe.raw);
  }
  EXPECT_TRUE(probe.gone);

  Probe released;
  auto held = GRef<GObject>::adopt(released.raw);
  GObject* out = held.release();
  // After release the holder is empty, so this must drop nothing.
  held.reset();
  EXPECT_FALSE(released.gone);
  g_object_unref(out);
  EXPECT_TRUE(released.gone);
}

}  // namespace
