#include "core/saved_file.h"

#include "core/errors.h"

#include <QSaveFile>

void writeSavedFile(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    const auto fail = [&file] {
        const QString why = file.errorString();
        file.cancelWriting();
        throw StateError(QStringLiteral("Could not write the file: ") + why);
    };
    if (!file.open(QIODevice::WriteOnly))
        fail();
    // QSaveFile takes over the permissions of a file it replaces; a saved
    // attachment must not inherit an executable bit from it.
    constexpr QFileDevice::Permissions executable = QFileDevice::ExeOwner | QFileDevice::ExeUser
                                                    | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    const QFileDevice::Permissions current = file.permissions();
    if ((current & executable) && !file.setPermissions(current & ~executable))
        fail();
    if (file.write(bytes) != bytes.size() || !file.commit())
        fail();
}
