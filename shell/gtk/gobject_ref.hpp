#pragma once
// One owned reference to a GObject: released when the holder goes, taken again when it is copied.
#include <glib-object.h>

#include <utility>

namespace shell::gtk {

template <typename T>
class GRef {
 public:
  GRef() = default;
  // Takes over a reference the caller owns (what *_new and most getters marked "transfer full" return).
  static GRef adopt(T* object) { return GRef(object); }
  // Takes a reference of its own to an object someone else owns.
  static GRef share(T* object) {
    if (object) g_object_ref(object);
    return GRef(object);
  }

  GRef(const GRef& other) : object_(other.object_) {
    if (object_) g_object_ref(object_);
  }
  GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GRef& operator=(GRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GRef() { reset(); }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller.
  T* release() { return std::exchange(object_, nullptr); }
  void reset() {
    if (auto* object = std::exchange(object_, nullptr)) g_object_unref(object);
  }

 private:
  explicit GRef(T* object) : object_(object) {}
  T* object_ = nullptr;
};

}  // namespace shell::gtk
