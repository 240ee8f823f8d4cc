// The store file, version 1:
//
//   offset  size  field
//   0       4     magic "QPSS"
//   4       1     format version: 1
//   5       1     sealing: 1 = AES-256-GCM under the key file, 2 = Windows data protection
//   6       2     reserved, zero
//   sealing 1:
//   8       8     key id: the first 8 bytes of SHA-256("QPSS key id" || key); tells a
//                 wrong key apart from a damaged file without revealing the key
//   16      12    nonce, fresh random bytes for every write
//   28      n     ciphertext
//   28+n    16    GCM tag; bytes 0..27 are authenticated as associated data
//   sealing 2:
//   8       12    generation, fresh random bytes for every write
//   20      n     CryptProtectData blob, with bytes 0..19 as its extra entropy
//
// The plaintext is one compact UTF-8 JSON object mapping every key to its text value,
// in the order the keys were first written.
//
// Beside the file lives "secure_store.lock" (QLockFile): every read and every
// read-modify-write holds it, and a change is written to a temporary file, synced
// and renamed over the store, so the file on disk is always one whole version.
//
// The key file (Linux), mode 0600: magic "QPSK", version 1, three zero bytes and the
// 32-byte key; exactly 40 bytes.

#include "platform/file_secure_store.h"

#include "core/errors.h"
#include "core/json.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QLockFile>
#include <QPromise>
#include <QSaveFile>
#include <QThreadPool>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#ifdef Q_OS_WIN
#include <windows.h>
#include <dpapi.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

SecureStore::~SecureStore() = default;

struct FileSecureStore::Paths {
    QString folder;
    QString storeFile;
    QString lockFile;
    QString keyFile;
};

const char FileSecureStore::kFileName[] = "secure_store.qps";
const char FileSecureStore::kLockFileName[] = "secure_store.lock";

namespace {

using Paths = FileSecureStore::Paths;

constexpr char kMagic[] = "QPSS";
constexpr char kKeyMagic[] = "QPSK";
constexpr quint8 kVersion = 1;
constexpr quint8 kSealAesGcm = 1;
[[maybe_unused]] constexpr quint8 kSealSystem = 2;
constexpr int kHeaderSize = 8;
constexpr int kKeySize = 32;
constexpr int kKeyIdSize = 8;
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;
[[maybe_unused]] constexpr int kGenerationSize = 12;
constexpr int kAadSize = kHeaderSize + kKeyIdSize + kNonceSize;
constexpr int kKeyFileSize = 8 + kKeySize;
// A write of even a large store takes well under a second; a lock older than
// this belongs to a process that hangs, or died where its PID was reused.
constexpr int kStaleLockMs = 30'000;
constexpr int kLockWaitMs = 45'000;

QByteArray header(quint8 sealing)
{
    QByteArray bytes(kMagic, 4);
    bytes.append(char(kVersion));
    bytes.append(char(sealing));
    bytes.append(2, '\0');
    return bytes;
}

void ensureFolder(const QString& folder, const char* what)
{
    if (QFileInfo(folder).isDir())
        return;
    if (!QDir().mkpath(folder))
        throw StateError(QStringLiteral("The %1 folder cannot be created").arg(QLatin1String(what)));
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Makes a finished rename survive a power cut.
void syncFolder([[maybe_unused]] const QString& folder)
{
#ifndef Q_OS_WIN
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#endif
}

class StoreLock {
public:
    explicit StoreLock(const Paths& paths) : _lock(paths.lockFile)
    {
        _lock.setStaleLockTime(kStaleLockMs);
        if (_lock.tryLock(kLockWaitMs))
            return;
        if (_lock.error() == QLockFile::LockFailedError)
            throw StateError(QStringLiteral("The secure store is locked by another process"));
        throw StateError(QStringLiteral("The secure store's lock file cannot be created"));
    }

private:
    QLockFile _lock;
};

void replaceFile(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw StateError(QStringLiteral("The secure store file cannot be written: %1").arg(file.errorString()));
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(bytes) != bytes.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw StateError(QStringLiteral("The secure store file cannot be written: %1").arg(reason));
    }
    // commit() flushes the temporary file to disk before renaming it over the old one.
    if (!file.commit())
        throw StateError(QStringLiteral("The secure store file cannot be written: %1").arg(file.errorString()));
    syncFolder(QFileInfo(path).absolutePath());
}

// Plaintext buffers are wiped before they are freed.
struct Wiped {
    QByteArray bytes;
    ~Wiped()
    {
        if (!bytes.isEmpty())
            OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    }
};

Json parseObject(const QByteArray& plain)
{
    Json entries;
    try {
        entries = Json::parse(plain.constData(), plain.constData() + plain.size());
    } catch (const nlohmann::json::exception&) {
        // The parser's message may quote the stored text: it is not passed on.
        throw FormatException(QStringLiteral("The secure store's contents are damaged: they are not valid JSON"));
    }
    if (!entries.is_object())
        throw FormatException(QStringLiteral("The secure store's contents are damaged: they are not a JSON object"));
    for (const auto& item : entries.items()) {
        if (!item.value().is_string())
            throw FormatException(QStringLiteral("The secure store's contents are damaged: a value is not text"));
    }
    return entries;
}

std::string utf8(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), size_t(bytes.size()));
}

QString fromUtf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

#ifdef Q_OS_WIN

// The system ties the blob to this user's logon secret; the header and a random
// generation (which names this version of the file) are its extra entropy, so a
// blob cut out of another file does not open here.
QByteArray sealPlaintext(const QByteArray& plain)
{
    QByteArray head = header(kSealSystem);
    QByteArray generation(kGenerationSize, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(generation.data()), kGenerationSize) != 1)
        throw StateError(QStringLiteral("The secure store's encryption failed"));
    head.append(generation);
    DATA_BLOB input{DWORD(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.constData()))};
    DATA_BLOB entropy{DWORD(head.size()), reinterpret_cast<BYTE*>(head.data())};
    DATA_BLOB output{};
    if (!CryptProtectData(&input, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output))
        throw StateError(QStringLiteral("The system could not protect the secure store (error %1)").arg(GetLastError()));
    head.append(reinterpret_cast<const char*>(output.pbData), qsizetype(output.cbData));
    LocalFree(output.pbData);
    return head;
}

QByteArray openSealed(const QByteArray& file)
{
    if (quint8(file[5]) != kSealSystem)
        throw FormatException(QStringLiteral("The secure store file was not sealed by this system"));
    if (file.size() <= kHeaderSize + kGenerationSize)
        throw FormatException(QStringLiteral("The secure store file is damaged: it is too short"));
    QByteArray head = file.left(kHeaderSize + kGenerationSize);
    DATA_BLOB input{DWORD(file.size() - head.size()),
                    reinterpret_cast<BYTE*>(const_cast<char*>(file.constData() + head.size()))};
    DATA_BLOB entropy{DWORD(head.size()), reinterpret_cast<BYTE*>(head.data())};
    DATA_BLOB output{};
    if (!CryptUnprotectData(&input, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output))
        throw StateError(QStringLiteral("The secure store file cannot be unsealed for this user (error %1)")
                             .arg(GetLastError()));
    QByteArray plain(reinterpret_cast<const char*>(output.pbData), qsizetype(output.cbData));
    SecureZeroMemory(output.pbData, output.cbData);
    LocalFree(output.pbData);
    return plain;
}

#else

QByteArray keyId(const QByteArray& key)
{
    QByteArray input = QByteArrayLiteral("QPSS key id") + key;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    const bool ok = EVP_Digest(input.constData(), size_t(input.size()), digest, &size, EVP_sha256(), nullptr) == 1;
    OPENSSL_cleanse(input.data(), size_t(input.size()));
    if (!ok)
        throw StateError(QStringLiteral("The secure store's encryption failed"));
    return QByteArray(reinterpret_cast<const char*>(digest), kKeyIdSize);
}

struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

[[noreturn]] void cryptoFailure()
{
    throw StateError(QStringLiteral("The secure store's encryption failed"));
}

// EVP takes int lengths; large stores go through in pieces.
constexpr qsizetype kChunk = 1 << 26;

QByteArray sealAesGcm(const QByteArray& plain, const QByteArray& key)
{
    QByteArray out = header(kSealAesGcm);
    out.append(keyId(key));
    QByteArray nonce(kNonceSize, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), kNonceSize) != 1)
        cryptoFailure();
    out.append(nonce);
    out.resize(kAadSize + plain.size() + kTagSize);
    auto* data = reinterpret_cast<unsigned char*>(out.data());

    CipherContext c;
    int len = 0;
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1
        || EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                              data + kHeaderSize + kKeyIdSize) != 1
        || EVP_EncryptUpdate(c.ctx, nullptr, &len, data, kAadSize) != 1)
        cryptoFailure();
    qsizetype written = 0;
    for (qsizetype at = 0; at < plain.size(); at += kChunk) {
        const int n = int(std::min(kChunk, plain.size() - at));
        if (EVP_EncryptUpdate(c.ctx, data + kAadSize + written, &len,
                              reinterpret_cast<const unsigned char*>(plain.constData()) + at, n) != 1)
            cryptoFailure();
        written += len;
    }
    if (EVP_EncryptFinal_ex(c.ctx, data + kAadSize + written, &len) != 1)
        cryptoFailure();
    written += len;
    if (written != plain.size()
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, data + kAadSize + written) != 1)
        cryptoFailure();
    return out;
}

QByteArray openAesGcm(const QByteArray& file, const QByteArray& key)
{
    if (file.size() < kAadSize + kTagSize)
        throw FormatException(QStringLiteral("The secure store file is damaged: it is too short"));
    if (file.mid(kHeaderSize, kKeyIdSize) != keyId(key))
        throw StateError(QStringLiteral("The secure store file was encrypted under a different key "
                                        "than the one in its key file"));
    const auto* data = reinterpret_cast<const unsigned char*>(file.constData());
    const qsizetype size = file.size() - kAadSize - kTagSize;
    QByteArray plain(size, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(plain.data());

    CipherContext c;
    int len = 0;
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1
        || EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                              data + kHeaderSize + kKeyIdSize) != 1
        || EVP_DecryptUpdate(c.ctx, nullptr, &len, data, kAadSize) != 1)
        cryptoFailure();
    qsizetype written = 0;
    for (qsizetype at = 0; at < size; at += kChunk) {
        const int n = int(std::min(kChunk, size - at));
        if (EVP_DecryptUpdate(c.ctx, out + written, &len, data + kAadSize + at, n) != 1)
            cryptoFailure();
        written += len;
    }
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize,
                            const_cast<unsigned char*>(data + kAadSize + size)) != 1)
        cryptoFailure();
    if (EVP_DecryptFinal_ex(c.ctx, out + written, &len) != 1) {
        OPENSSL_cleanse(plain.data(), size_t(plain.size()));
        throw FormatException(QStringLiteral("The secure store file is damaged: it fails its integrity check"));
    }
    return plain;
}

enum class KeyState { usable, missing, damaged };

struct KeyFile {
    KeyState state = KeyState::missing;
    QByteArray key;
};

KeyFile readKeyFile(const Paths& paths)
{
    QFile file(paths.keyFile);
    if (!file.open(QIODevice::ReadOnly)) {
        if (!file.exists())
            return {};
        // It may hold the only key to the store: never treated as absent.
        throw StateError(QStringLiteral("The secure store key file cannot be read: %1").arg(file.errorString()));
    }
    const QByteArray bytes = file.read(kKeyFileSize + 1);
    if (file.error() != QFileDevice::NoError)
        throw StateError(QStringLiteral("The secure store key file cannot be read: %1").arg(file.errorString()));
    if (bytes.size() != kKeyFileSize || !bytes.startsWith(kKeyMagic) || bytes[4] != char(kVersion)
        || bytes[5] != 0 || bytes[6] != 0 || bytes[7] != 0)
        return {KeyState::damaged, {}};
    constexpr auto kOthers = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                             | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    if (file.permissions() & kOthers)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return {KeyState::usable, bytes.mid(8)};
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Writes a fresh key. The file is complete and 0600 before it gets its name; a
// missing key file is only ever created (link fails when another process got
// there first), a damaged one is replaced.
QByteArray createKeyFile(const Paths& paths, bool replaceDamaged)
{
    const QString folder = QFileInfo(paths.keyFile).absolutePath();
    ensureFolder(folder, "secure store key");
    QByteArray content(kKeyMagic, 4);
    content.append(char(kVersion));
    content.append(3, '\0');
    QByteArray key(kKeySize, Qt::Uninitialized);
    QByteArray suffix(8, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeySize) != 1
        || RAND_bytes(reinterpret_cast<unsigned char*>(suffix.data()), int(suffix.size())) != 1)
        cryptoFailure();
    content.append(key);

    const QByteArray target = QFile::encodeName(paths.keyFile);
    const QByteArray temporary = target + ".new-" + suffix.toHex();
    const auto fail = [](int error) -> QByteArray {
        throw StateError(QStringLiteral("The secure store key file cannot be created: %1").arg(errnoText(error)));
    };
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(errno);
    const bool written = ::write(fd, content.constData(), size_t(content.size())) == content.size()
                         && ::fsync(fd) == 0;
    const int writeError = errno;
    ::close(fd);
    OPENSSL_cleanse(content.data(), size_t(content.size()));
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
        result = ::link(temporary.constData(), target.constData());
        error = errno;
        ::unlink(temporary.constData());
        if (result != 0 && error == EEXIST) {
            // Another process made the key meanwhile: that one is the key.
            KeyFile existing = readKeyFile(paths);
            if (existing.state == KeyState::usable)
                return existing.key;
            throw FormatException(QStringLiteral("The secure store key file is damaged"));
        }
    }
    if (result != 0) {
        ::unlink(temporary.constData());
        return fail(error);
    }
    syncFolder(folder);
    return key;
}

// The key for a store file that does not exist yet.
QByteArray keyForNewStore(const Paths& paths)
{
    KeyFile file = readKeyFile(paths);
    switch (file.state) {
    case KeyState::usable:
        return file.key;
    case KeyState::missing:
        return createKeyFile(paths, false);
    case KeyState::damaged:
        // Nothing is sealed under a damaged key, so a fresh one loses nothing.
        return createKeyFile(paths, true);
    }
    return {};
}

// The key that must open an existing store file.
QByteArray keyForExistingStore(const Paths& paths)
{
    KeyFile file = readKeyFile(paths);
    switch (file.state) {
    case KeyState::usable:
        return file.key;
    case KeyState::missing:
        throw StateError(QStringLiteral("The secure store key file is missing, so the secure store cannot be decrypted"));
    case KeyState::damaged:
        throw FormatException(QStringLiteral("The secure store key file is damaged, so the secure store cannot be decrypted"));
    }
    return {};
}

QByteArray sealPlaintext(const QByteArray& plain, const QByteArray& key)
{
    return sealAesGcm(plain, key);
}

#endif

// One stored value in its serialized form, so that a write re-escapes only the
// value it changes.
struct Entry {
    std::string key;        // UTF-8
    std::string keyJson;    // the key as a JSON string
    std::string valueJson;  // the value as a JSON string
};

std::string jsonString(const std::string& utf8Text)
{
    return Json(utf8Text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

QString valueOf(const Entry& entry)
{
    return fromUtf8(Json::parse(entry.valueJson).get_ref<const std::string&>());
}

std::vector<Entry> parseEntries(const QByteArray& plain)
{
    const Json object = parseObject(plain);
    std::vector<Entry> entries;
    entries.reserve(object.size());
    for (const auto& [name, value] : object.items())
        entries.push_back({name, jsonString(name), value.dump(-1, ' ', false, Json::error_handler_t::replace)});
    return entries;
}

QByteArray serializeEntries(const std::vector<Entry>& entries)
{
    qsizetype size = 2;
    for (const Entry& entry : entries)
        size += qsizetype(entry.keyJson.size() + entry.valueJson.size()) + 2;
    QByteArray bytes;
    bytes.reserve(size);
    bytes.append('{');
    for (const Entry& entry : entries) {
        if (bytes.size() > 1)
            bytes.append(',');
        bytes.append(entry.keyJson.data(), qsizetype(entry.keyJson.size()));
        bytes.append(':');
        bytes.append(entry.valueJson.data(), qsizetype(entry.valueJson.size()));
    }
    bytes.append('}');
    return bytes;
}

}  // namespace

// What the store's worker knows of the file: the paths, and the contents of the
// version it saw last. The random nonce (Windows: generation) in the header names
// a version, so the header alone, read under the lock, tells whether another
// process or instance has written since; only then is the file read again.
// Touched only by the worker thread.
struct FileSecureStore::State {
    Paths paths;
    struct Snapshot {
        QByteArray identity;  // header bytes up to and including the nonce
        qint64 size = 0;
        std::vector<Entry> entries;
        QByteArray key;  // Linux: the key the file opened with
    };
    std::optional<Snapshot> seen;
};

namespace {

using State = FileSecureStore::State;
using Snapshot = FileSecureStore::State::Snapshot;

#ifdef Q_OS_WIN
constexpr int kIdentitySize = kHeaderSize + kGenerationSize;
#else
constexpr int kIdentitySize = kAadSize;
#endif

// The store as it is on disk now, remembered in `state`; null when there is no store file.
const Snapshot* currentSnapshot(State& state)
{
    const Paths& paths = state.paths;
    QFile file(paths.storeFile);
    if (!file.open(QIODevice::ReadOnly)) {
        if (!file.exists()) {
            state.seen.reset();
            return nullptr;
        }
        throw StateError(QStringLiteral("The secure store file cannot be read: %1").arg(file.errorString()));
    }
    const qint64 size = file.size();
    const QByteArray identity = file.read(kIdentitySize);
    if (state.seen && identity.size() == kIdentitySize && state.seen->identity == identity
        && state.seen->size == size)
        return &*state.seen;
    state.seen.reset();

    QByteArray bytes = identity + file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw StateError(QStringLiteral("The secure store file cannot be read: %1").arg(file.errorString()));
    if (bytes.size() < kHeaderSize || !bytes.startsWith(kMagic))
        throw FormatException(QStringLiteral("The secure store file is damaged: it has no store header"));
    if (quint8(bytes[4]) != kVersion)
        throw FormatException(
            QStringLiteral("The secure store file has an unsupported format version %1").arg(quint8(bytes[4])));
    Snapshot snapshot;
    Wiped plain;
#ifdef Q_OS_WIN
    plain.bytes = openSealed(bytes);
#else
    if (quint8(bytes[5]) != kSealAesGcm)
        throw FormatException(QStringLiteral("The secure store file was not sealed by this system"));
    snapshot.key = keyForExistingStore(paths);
    plain.bytes = openAesGcm(bytes, snapshot.key);
#endif
    snapshot.entries = parseEntries(plain.bytes);
    snapshot.identity = identity;
    snapshot.size = bytes.size();
    state.seen = std::move(snapshot);
    return &*state.seen;
}

// Shows `look` the entries under the lock.
void viewEntries(State& state, const std::function<void(const std::vector<Entry>&)>& look)
{
    // No folder, no store: reading must not create anything.
    if (!QFileInfo(state.paths.folder).isDir()) {
        look({});
        return;
    }
    StoreLock lock(state.paths);
    try {
        const Snapshot* snapshot = currentSnapshot(state);
        look(snapshot ? snapshot->entries : std::vector<Entry>());
    } catch (...) {
        state.seen.reset();
        throw;
    }
}

// Read-modify-write under the lock; `change` says whether it changed anything.
void changeEntries(State& state, const std::function<bool(std::vector<Entry>&)>& change)
{
    const Paths& paths = state.paths;
    if (!QFileInfo(paths.folder).isDir()) {
        // No store yet: a change that changes nothing (removing) must not create one.
        std::vector<Entry> empty;
        if (!change(empty))
            return;
        ensureFolder(paths.folder, "secure store");
    }
    StoreLock lock(paths);
    try {
        const bool exists = currentSnapshot(state) != nullptr;
        Snapshot next = exists ? std::move(*state.seen) : Snapshot();
        state.seen.reset();
        if (!change(next.entries))
            return;
        // Not wiped: the same text stays in the snapshot.
        const QByteArray plain = serializeEntries(next.entries);
#ifdef Q_OS_WIN
        const QByteArray sealed = sealPlaintext(plain);
#else
        if (!exists)
            next.key = keyForNewStore(paths);
        const QByteArray sealed = sealPlaintext(plain, next.key);
#endif
        replaceFile(paths.storeFile, sealed);
        next.identity = sealed.left(kIdentitySize);
        next.size = sealed.size();
        state.seen = std::move(next);
    } catch (...) {
        state.seen.reset();
        throw;
    }
}

QString absolute(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

}  // namespace

FileSecureStore::FileSecureStore(QString folder, QString keyFilePath)
    : _worker(std::make_unique<QThreadPool>())
{
    if (folder.isEmpty())
        throw ArgumentError(QStringLiteral("The secure store needs a folder"));
    auto state = std::make_shared<State>();
    Paths* paths = &state->paths;
    paths->folder = absolute(folder);
    paths->storeFile = paths->folder + QLatin1Char('/') + QLatin1String(kFileName);
    paths->lockFile = paths->folder + QLatin1Char('/') + QLatin1String(kLockFileName);
#ifndef Q_OS_WIN
    if (keyFilePath.isEmpty())
        throw ArgumentError(QStringLiteral("The secure store needs a key file"));
    paths->keyFile = absolute(keyFilePath);
    // A copy of the store's folder must not carry the key with it.
    if (paths->keyFile.startsWith(paths->folder + QLatin1Char('/')))
        throw ArgumentError(QStringLiteral("The secure store key file must lie outside the store's folder"));
#else
    Q_UNUSED(keyFilePath);
#endif
    _state = std::move(state);
    // One thread, first come first served: calls run, and so complete, in order.
    _worker->setMaxThreadCount(1);
}

FileSecureStore::~FileSecureStore()
{
    // Finish what was asked and hand its results over, so no awaiting call hangs.
    _worker->waitForDone();
    QCoreApplication::sendPostedEvents(&_context, QEvent::MetaCall);
}

QString FileSecureStore::folder() const { return _state->paths.folder; }
QString FileSecureStore::filePath() const { return _state->paths.storeFile; }
QString FileSecureStore::keyFilePath() const { return _state->paths.keyFile; }

template <class T>
QFuture<T> FileSecureStore::submit(std::function<T()> job)
{
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    QFuture<T> future = promise->future();
    QObject* context = &_context;
    _worker->start([job = std::move(job), promise, context] {
        std::function<void()> deliver;
        try {
            if constexpr (std::is_void_v<T>) {
                job();
                deliver = [promise] { promise->finish(); };
            } else {
                deliver = [promise, result = job()]() mutable {
                    promise->addResult(std::move(result));
                    promise->finish();
                };
            }
        } catch (...) {
            deliver = [promise, error = std::current_exception()] {
                promise->setException(error);
                promise->finish();
            };
        }
        // Finished only on the caller's thread: a result can never be ready before the
        // caller awaits it, so no call overtakes an earlier one still in the event queue.
        QMetaObject::invokeMethod(context, std::move(deliver), Qt::QueuedConnection);
    });
    return future;
}

// The jobs are built outside the coroutines: GCC 12 mishandles lambda temporaries
// inside a co_await expression.
QFuture<std::optional<QString>> FileSecureStore::startRead(QString key)
{
    return submit<std::optional<QString>>([state = _state, key] {
        std::optional<QString> value;
        const std::string name = utf8(key);
        viewEntries(*state, [&](const std::vector<Entry>& entries) {
            for (const Entry& entry : entries) {
                if (entry.key == name)
                    value = valueOf(entry);
            }
        });
        return value;
    });
}

QFuture<void> FileSecureStore::startWrite(QString key, QString value)
{
    return submit<void>([state = _state, key, value] {
        changeEntries(*state, [&](std::vector<Entry>& entries) {
            const std::string name = utf8(key);
            std::string valueJson = jsonString(utf8(value));
            const auto found = std::find_if(entries.begin(), entries.end(),
                                            [&](const Entry& entry) { return entry.key == name; });
            if (found == entries.end()) {
                entries.push_back({name, jsonString(name), std::move(valueJson)});
                return true;
            }
            if (found->valueJson == valueJson)
                return false;
            found->valueJson = std::move(valueJson);
            return true;
        });
    });
}

QFuture<void> FileSecureStore::startRemove(QString key)
{
    return submit<void>([state = _state, key] {
        changeEntries(*state, [&](std::vector<Entry>& entries) {
            const std::string name = utf8(key);
            return std::erase_if(entries, [&](const Entry& entry) { return entry.key == name; }) > 0;
        });
    });
}

QFuture<QMap<QString, QString>> FileSecureStore::startReadAll()
{
    return submit<QMap<QString, QString>>([state = _state] {
        QMap<QString, QString> values;
        viewEntries(*state, [&](const std::vector<Entry>& entries) {
            for (const Entry& entry : entries)
                values.insert(fromUtf8(entry.key), valueOf(entry));
        });
        return values;
    });
}

QCoro::Task<std::optional<QString>> FileSecureStore::read(QString key)
{
    QFuture<std::optional<QString>> done = startRead(std::move(key));
    co_return co_await done;
}

QCoro::Task<void> FileSecureStore::write(QString key, QString value)
{
    QFuture<void> done = startWrite(std::move(key), std::move(value));
    co_await done;
}

QCoro::Task<void> FileSecureStore::remove(QString key)
{
    QFuture<void> done = startRemove(std::move(key));
    co_await done;
}

QCoro::Task<QMap<QString, QString>> FileSecureStore::readAll()
{
    QFuture<QMap<QString, QString>> done = startReadAll();
    co_return co_await done;
}
