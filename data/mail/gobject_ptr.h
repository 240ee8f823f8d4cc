#pragma once

#include <glib-object.h>

#include <memory>

// Owns one reference to a GObject (GMime's messages, parts, streams, ...).
struct GObjectUnref {
    void operator()(gpointer object) const
    {
        if (object)
            g_object_unref(object);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
