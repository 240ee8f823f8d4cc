/*
 * Turns one 32-byte master key into the separate keys a secure store works with, and keeps that
 * master key at rest. Windows builds seal it with the system's data protection and hand the blob
 * back to the caller; other builds keep it in a small key file. There, KeyFileKeeper reads the
 * file first and classifies it as usable, missing or damaged, and that state decides whether a key
 * is returned, created or refused. Failures surface as exceptions, and buffers that held key bytes
 * go through wipe on the way out.
 */
#include "platform/secure_store_keys.h"

#include "core/errors.h"
#include "core/saved_file.h"

#include <QFile>
#include <QFileInfo>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>

#ifdef Q_OS_WIN
#include <windows.h>
#include <dpapi.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

[[noreturn]] void cryptoFailure()
{
    throw StateError(QStringLiteral("The secure store's encryption failed"));
}

}  // namespace

QByteArray hkdfSha256(const QByteArray& key, QByteArrayView info, int size)
{
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* context = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context holds its own reference to the algorithm, so ours can go at once, also when no
    // context was made.
    EVP_KDF_free(kdf);
    if (!context)
        cryptoFailure();
    char digest[] = "SHA256";
    // The parameters point into digest, key and info without copying them, so all three must
    // outlive the derive call. A length of 0 makes OpenSSL measure the digest name itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key.constData()), size_t(key.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), size_t(info.size())),
        OSSL_PARAM_construct_end(),
    };
    QByteArray out(size, Qt::Uninitialized);
    const bool ok = EVP_KDF_derive(context, reinterpret_cast<unsigned char*>(out.data()), size_t(out.size()),
                                   params) == 1;
    // Freed before the result is looked at, so the throwing path does not leak it.
    EVP_KDF_CTX_free(context);
    if (!ok)
        cryptoFailure();
    return out;
}

SecureStoreKeys SecureStoreKeys::derive(const QByteArray& master)
{
    if (master.size() != kMasterSize)
        cryptoFailure();
    SecureStoreKeys keys;
    // The info labels alone make the three keys differ, since master and size are the same.
    // Changing a label yields another key, and what was made under the old one no longer matches.
    keys.encryption = hkdfSha256(master, "QPSS v1 value encryption", kSize);
    keys.rowId = hkdfSha256(master, "QPSS v1 row id", kSize);
    keys.check = hkdfSha256(master, "QPSS v1 key check", kSize);
    return keys;
}

SecureStoreKeys::~SecureStoreKeys()
{
    wipe(encryption);
    wipe(rowId);
    wipe(check);
}

// Asking a shared buffer for data() would detach it and cleanse a fresh copy, hence the isDetached
// test. OPENSSL_cleanse is used because a plain memset before a free may be optimised away. The
// array is empty afterwards in either case.
void wipe(QByteArray& bytes)
{
    // A buffer still shared is another holder's copy: only ours is wiped.
    if (!bytes.isEmpty() && bytes.isDetached())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // Anything but 1 is a failure, and the buffer is uninitialised until then, so it must not be
    // returned.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), size) != 1)
        cryptoFailure();
    return bytes;
}

#ifdef Q_OS_WIN

namespace {

// Binds the protected key to its use here.
QByteArray entropy()
{
    // Sealing and unsealing must pass the same bytes: a blob sealed with other text here does not
    // open.
    return QByteArrayLiteral("QPSS master key v1");
}

}  // namespace

QByteArray protectMasterKey(const QByteArray& master)
{
    QByteArray extra = entropy();
    DATA_BLOB input{DWORD(master.size()), reinterpret_cast<BYTE*>(const_cast<char*>(master.constData()))};
    DATA_BLOB salt{DWORD(extra.size()), reinterpret_cast<BYTE*>(extra.data())};
    DATA_BLOB output{};
    // With UI forbidden, the call fails instead of showing a dialog.
    if (!CryptProtectData(&input, nullptr, &salt, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output))
        throw StateError(QStringLiteral("The system could not protect the secure store's key (error %1)")
                             .arg(GetLastError()));
    // The system allocated the output, so it is copied first and then released with LocalFree.
    QByteArray sealed(reinterpret_cast<const char*>(output.pbData), qsizetype(output.cbData));
    LocalFree(output.pbData);
    return sealed;
}

QByteArray unprotectMasterKey(const QByteArray& sealed)
{
    QByteArray extra = entropy();
    DATA_BLOB input{DWORD(sealed.size()), reinterpret_cast<BYTE*>(const_cast<char*>(sealed.constData()))};
    DATA_BLOB salt{DWORD(extra.size()), reinterpret_cast<BYTE*>(extra.data())};
    DATA_BLOB output{};
    if (!CryptUnprotectData(&input, nullptr, &salt, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output))
        throw StateError(QStringLiteral("The secure store's key cannot be unsealed for this user (error %1)")
                             .arg(GetLastError()));
    QByteArray master(reinterpret_cast<const char*>(output.pbData), qsizetype(output.cbData));
    // This buffer holds the key in clear, so it is zeroed before it returns to the heap.
    SecureZeroMemory(output.pbData, output.cbData);
    LocalFree(output.pbData);
    if (master.size() != SecureStoreKeys::kMasterSize) {
        wipe(master);
        throw FormatException(QStringLiteral("The secure store's key is damaged"));
    }
    return master;
}

#else

namespace {

constexpr char kKeyMagic[] = "QPSK";
constexpr char kKeyVersion = 1;
// The 8 is the header: 4 magic bytes, 1 version byte and 3 zeros. createKeyFile writes it and
// readKeyFile skips it with mid(8), so the three must change together.
constexpr int kKeyFileSize = 8 + SecureStoreKeys::kMasterSize;

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace

StoreKeyKeeper::~StoreKeyKeeper() = default;

KeyFileContent readKeyFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (!file.exists())
            return {};
        // It may hold the only key to the store: never treated as absent.
        throw StateError(QStringLiteral("The secure store key file cannot be read: %1").arg(file.errorString()));
    }
    // One byte more than a valid file is asked for, so a longer file shows: it yields 41 bytes,
    // not 40, and counts as damaged.
    QByteArray bytes = file.read(kKeyFileSize + 1);
    if (file.error() != QFileDevice::NoError)
        throw StateError(QStringLiteral("The secure store key file cannot be read: %1").arg(file.errorString()));
    // The size is tested first, which keeps the indexes 4 to 7 in range.
    if (bytes.size() != kKeyFileSize || !bytes.startsWith(kKeyMagic) || bytes[4] != kKeyVersion || bytes[5] != 0
        || bytes[6] != 0 || bytes[7] != 0) {
        wipe(bytes);
        return {KeyFileContent::State::damaged, {}};
    }
    constexpr auto kOthers = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                             | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    // A key file found at 0644, say, is narrowed to 0600 before its key is handed out.
    if (file.permissions() & kOthers)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // mid(8) copies the key into a buffer of its own, so wiping bytes leaves the result intact.
    KeyFileContent result{KeyFileContent::State::usable, bytes.mid(8)};
    wipe(bytes);
    return result;
}

// The file is complete and 0600 before it gets its name; a missing key file is
// only ever created (link fails when another process got there first), a damaged
// one is replaced.
QByteArray createKeyFile(const QString& path, const QByteArray& key, bool replaceDamaged)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo(folder).isDir()) {
        if (!makeFolders(folder))
            throw StateError(QStringLiteral("The secure store key folder cannot be created"));
        // Done just for a folder made here; one that was there keeps its permissions.
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // The length 4 leaves out the terminating null, and the version is appended as the byte 1, not
    // as a digit.
    QByteArray content = QByteArray(kKeyMagic, 4) + kKeyVersion + QByteArray(3, '\0') + key;

    const QByteArray target = QFile::encodeName(path);
    // Placed beside the target because rename and link work within one file system; the random
    // suffix keeps two processes apart.
    const QByteArray temporary = target + ".new-" + randomBytes(8).toHex();
    // Always throws; the return type just lets callers write it as a return statement.
    const auto fail = [](int error) -> QByteArray {
        const QString why = QStringLiteral("The secure store key file cannot be created: %1").arg(errnoText(error));
        if (error == ENOSPC || error == EDQUOT)
            throw StoreFileError(StoreFileError::Reason::diskFull, why);
        throw StateError(why);
    };
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(errno);
    // A short write counts as failure, and the contents are flushed before the file gets its final
    // name.
    const bool written = ::write(fd, content.constData(), size_t(content.size())) == content.size()
                         && ::fsync(fd) == 0;
    // Saved at once, because close and unlink may overwrite errno.
    const int writeError = errno;
    ::close(fd);
    wipe(content);
    if (!written) {
        ::unlink(temporary.constData());
        return fail(writeError);
    }
    int result = 0;
    int error = 0;
    if (replaceDamaged) {
        result = ::rename(temporary.constData(), target.constData());
        error = errno;
    } else {
        // Unlike rename, link never replaces an existing target. It adds a second name to the same
        // file, so the temporary name can go whether it worked or not.
        result = ::link(temporary.constData(), target.constData());
        error = errno;
        ::unlink(temporary.constData());
        if (result != 0 && error == EEXIST) {
            // Another process made the key meanwhile: that one is the key.
            KeyFileContent existing = readKeyFile(path);
            if (existing.state == KeyFileContent::State::usable)
                return existing.key;
            throw FormatException(QStringLiteral("The secure store key file is damaged"));
        }
    }
    if (result != 0) {
        ::unlink(temporary.constData());
        return fail(error);
    }
    // The earlier fsync covered the contents; the new name is an entry in the folder.
    syncFolder(folder);
    return key;
}

bool removeKeyFile(const QString& path)
{
    // A file already gone counts as removed, so a call can still clear away a key folder left
    // empty.
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        return false;
    const QString folder = QFileInfo(path).absolutePath();
    // Nothing but the key file is kept there: a key folder left says a key file was lost.
    if (::rmdir(QFile::encodeName(folder).constData()) == 0)
        syncFolder(QFileInfo(folder).absolutePath());
    else
        syncFolder(folder);
    return true;
}

bool keyFileFolderExists(const QString& path)
{
    return QFileInfo(QFileInfo(path).absolutePath()).isDir();
}

KeyFileKeeper::KeyFileKeeper(QString path) : _path(std::move(path)) {}

QByteArray KeyFileKeeper::keyForNewStore()
{
    KeyFileContent file = readKeyFile(_path);
    if (file.state == KeyFileContent::State::usable)
        return file.key;
    QByteArray fresh = randomBytes(SecureStoreKeys::kMasterSize);
    // Only a damaged file may be replaced; a missing one takes the link path, where another
    // process's key can win and come back as kept.
    QByteArray kept = createKeyFile(_path, fresh, file.state == KeyFileContent::State::damaged);
    // If our key was kept, kept shares this buffer and wipe merely lets go of it; if another
    // process's key came back, the unused bytes are overwritten.
    wipe(fresh);
    return kept;
}

QByteArray KeyFileKeeper::keyForExistingStore(const Opens&)
{
    KeyFileContent file = readKeyFile(_path);
    switch (file.state) {
    case KeyFileContent::State::usable:
        return file.key;
    case KeyFileContent::State::missing:
        throw StoreKeyError(StoreKeyError::Reason::keyFileMissing,
                            QStringLiteral("The secure store key file is missing, so the secure store cannot be decrypted"));
    case KeyFileContent::State::damaged:
        throw FormatException(QStringLiteral("The secure store key file is damaged, so the secure store cannot be decrypted"));
    }
    // Reached only by a state outside the three enumerators, since each case returns or throws.
    return {};
}

#endif
