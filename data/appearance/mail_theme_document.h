#pragma once

#include "data/appearance/mail_appearance.h"

#include <QString>

#include <utility>

// The portable form of a custom theme: {"format", "version", "name",
// "appearance" without "ghostMode"}, indented by two spaces, at most 64 KiB.
class MailThemeDocument {
public:
    static const QString format;            // "quillet-pro-theme"
    static constexpr int version = 1;
    static constexpr int maxNameLength = 60;
    static constexpr qsizetype maxBytes = 65536;  // UTF-8

    MailThemeDocument() = delete;

    // The name is trimmed (its length is the caller's to check); Ghost Mode is left out.
    static QString encode(const QString& name, const MailAppearance& appearance);

    // The appearance (Ghost Mode off) and the trimmed name. Throws FormatException
    // "Theme file is too large", the JSON reader's error, "Not a supported Quillet
    // Pro theme", "Unknown theme font|palette|layout", the custom style's errors or
    // "Unknown reader font"; a "custom" that is not an object is a TypeError.
    static std::pair<MailAppearance, QString> decode(const QString& text);
};
