#pragma once

#include <QString>

#include <optional>

// How a controller asks for a backup passphrase through the interaction port's
// dialog registry, without a widget:
//
//   ui.openDialog({backupPassphraseDialogName, BackupPassphraseRequest{.create = true}})
//
// completes with the passphrase as a QString, exactly as typed, or an empty
// value when the user cancelled.
inline const QString backupPassphraseDialogName = QStringLiteral("backup-passphrase");

struct BackupPassphraseRequest {
    // True: a new passphrase typed twice ("Protect backup"); false: the
    // passphrase of an existing file ("Unlock backup").
    bool create = false;
};

// Why a submitted passphrase is refused: the sentence shown beneath the
// field, or none when it is accepted. Lengths count UTF-16 units.
inline std::optional<QString> backupPassphraseProblem(bool create, const QString& passphrase,
                                                      const QString& confirmation)
{
    constexpr qsizetype minLength = 10;
    if (create) {
        if (passphrase.size() < minLength || confirmation != passphrase)
            return QStringLiteral("Use at least 10 characters and matching passphrases.");
        return std::nullopt;
    }
    if (passphrase.size() < minLength)
        return QStringLiteral("Enter your backup passphrase (at least 10 characters).");
    return std::nullopt;
}
