#pragma once
// The one interface between the vorn_mail executable and the application library.
// Plain C so that the two deliverables only share this layout, not a C++ ABI.

class QWidget;

extern "C" {

struct VornAppHost {
    int abiVersion;             // kVornAppAbiVersion
    QWidget* window;            // the hidden main window the application fills
    int argc;                   // arguments after the program name, UTF-8
    const char* const* argv;
    char* errorBuffer;          // the entry writes why it failed here
    int errorBufferSize;
};

// Returns 0 when the application is running in the window, else non-zero
// with a message in errorBuffer.
typedef int (*VornAppEntry)(VornAppHost* host);
}

inline constexpr int kVornAppAbiVersion = 1;
inline constexpr const char kVornAppEntrySymbol[] = "vorn_app_entry";
