/*
 * Works out the per-user folders of an installation and builds the secure store on them. below()
 * appends the checked company name and the product name to a system base folder, for the data
 * folder and, outside Windows, the key file folder. A company name that cannot be one folder
 * therefore ends in a StateError before a store is made.
 */
#include "platform/app_support.h"

#include "core/build_info.h"
#include "core/errors.h"
#include "core/installation_settings.h"
#include "platform/file_secure_store.h"
#ifndef Q_OS_WIN
#include "platform/secure_store_keys_keyring.h"
#endif

#include <QDir>
#include <QStandardPaths>

#ifdef Q_OS_WIN
#include <windows.h>
#include <shlobj.h>
#endif

namespace {

// A name of spaces only counts as empty and gives the default, which goes through the same check.
QString companyFolderName()
{
    QString name = InstallationSettings::current().companyName.trimmed();
    if (name.isEmpty())
        name = QString::fromUtf8(buildinfo::kDefaultCompanyName);
    // The name comes from a settings file: it must stay one folder below the base.
    if (name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('/'))
        || name.contains(QLatin1Char('\\')) || name.contains(QChar(0)))
        throw StateError(QStringLiteral("The company name of this installation cannot name a folder"));
    return name;
}

QString below(const QString& base)
{
    // For base /home/u/.local/share, company A and product B this gives /home/u/.local/share/A/B.
    // cleanPath also resolves "..", so an unchecked name could climb out of the base.
    return QDir::cleanPath(base + QLatin1Char('/') + companyFolderName() + QLatin1Char('/')
                           + QString::fromUtf8(buildinfo::kProductName));
}

QString dataBase()
{
#ifdef Q_OS_WIN
    PWSTR path = nullptr;
    QString base;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_CREATE, nullptr, &path)))
        base = QDir::fromNativeSeparators(QString::fromWCharArray(path));
    // The buffer is the caller's to free even when the lookup failed; a null pointer is accepted.
    CoTaskMemFree(path);
    // With an empty base, below() would build a path from the root of the drive.
    if (base.isEmpty())
        throw StateError(QStringLiteral("The application-data folder of this user cannot be found"));
    return base;
#else
    // $XDG_DATA_HOME when absolute, else ~/.local/share.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
#endif
}

}  // namespace

QString applicationSupportFolder()
{
    return below(dataBase());
}

QString keyFileFolder()
{
#ifdef Q_OS_WIN
    return {};
#else
    return below(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
#endif
}

SecureStorePtr defaultSecureStore()
{
#ifdef Q_OS_WIN
    return std::make_shared<FileSecureStore>(applicationSupportFolder(), QString());
#else
    const QString folder = applicationSupportFolder();
    const QString keyFile = keyFileFolder() + QStringLiteral("/secure_store.key");
    // The store and its key keeper get the same folder and key file, so both refer to one key.
    return std::make_shared<FileSecureStore>(folder, keyFile,
                                             std::make_shared<SecretServiceKeyKeeper>(folder, keyFile));
#endif
}
