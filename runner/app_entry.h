#pragma once
// The one interface between the vorn_mail executable and the application library.
// Plain C so that the two deliverables only share this layout, not a C++ ABI.

class QWidget;

extern "C" {

// Called from inside the executable's guarded event delivery when an exception
// escapes an event handler; the exception is the one currently being handled.
typedef void (*VornFrameworkErrorHandler)(void* context, const char* receiverClass, int eventType);

struct VornAppHost {
    int abiVersion;             // kVornAppAbiVersion
    QWidget* window;            // the hidden main window the application fills
    int argc;                   // arguments after the program name, UTF-8
    const char* const* argv;
    char* errorBuffer;          // the entry writes why it failed here
    int errorBufferSize;
    const char* dataDir;        // the data folder beside the executable, UTF-8
    VornFrameworkErrorHandler frameworkErrorHandler;  // set by the entry, may stay null
    void* frameworkErrorContext;
};

// Returns 0 when the application is running in the window, else non-zero
// with a message in errorBuffer.
typedef int (*VornAppEntry)(VornAppHost* host);
}

inline constexpr int kVornAppAbiVersion = 1;
inline constexpr const char kVornAppEntrySymbol[] = "vorn_app_entry";
