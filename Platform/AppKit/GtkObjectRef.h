#pragma once
// One strong reference to a GObject (a widget, a menu, an indicator), taken when
// the object is adopted and dropped when the holder goes. A newly made widget's
// floating reference is sunk on adoption, so a container that later holds the
// widget adds its own reference beside ours and never takes ours over.
//
// Main thread only, like the objects it holds.

#include <glib-object.h>

#include <utility>

namespace platform {

template <typename T>
class GtkObjectRef {
public:
    GtkObjectRef() = default;
    // Takes a reference to `object` (sinking a floating one).
    explicit GtkObjectRef(T* object) : object_(object) {
        if (object_) g_object_ref_sink(object_);
    }
    ~GtkObjectRef() { reset(); }
    GtkObjectRef(GtkObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GtkObjectRef& operator=(GtkObjectRef&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    GtkObjectRef(const GtkObjectRef&) = delete;
    GtkObjectRef& operator=(const GtkObjectRef&) = delete;

    // Takes over the one reference a constructor of a non-floating object
    // (a CSS provider, an indicator) returned to its caller.
    static GtkObjectRef adopt(T* object) {
        GtkObjectRef ref;
        ref.object_ = object;
        return ref;
    }

    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

    void reset() {
        if (auto* object = std::exchange(object_, nullptr)) g_object_unref(object);
    }

private:
    T* object_ = nullptr;
};

}  // namespace platform
