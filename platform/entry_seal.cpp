/*
 * Encrypts a name and its value into one byte string with AES-256-GCM, and opens it again. A
 * sealed value is a version byte, a 12-byte nonce, the ciphertext and a 16-byte tag; the plaintext
 * is a 4-byte big-endian name length, the name and the value. rowId() derives an identifier from
 * the name, and the version and identifier are authenticated with the ciphertext, so a value
 * copied to another row does not open. open() decrypts into one buffer, while openText() reads
 * through a callback and decodes the value piece by piece.
 */
#include "platform/entry_seal.h"

#include "core/errors.h"
#include "platform/secure_store_keys.h"

#include <QScopeGuard>
#include <QStringDecoder>
#include <QtEndian>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;
// The header is 13 bytes, so with the tag a sealed value is 29 bytes longer than its plaintext.
constexpr int kHeaderSize = 1 + kNonceSize;
// What openText decrypts and decodes at a time: small enough to stay in the cache.
constexpr qsizetype kPieceSize = 64 * 1024;

[[noreturn]] void cryptoFailure()
{
    throw StateError(QStringLiteral("The secure store's encryption failed"));
}

// For stored bytes that are wrong, as opposed to cryptoFailure(), which reports a call into the
// library that failed.
[[noreturn]] void damaged(const char* why)
{
    throw FormatException(QStringLiteral("The secure store is damaged: a value %1").arg(QLatin1String(why)));
}

const unsigned char* bytes(QByteArrayView view)
{
    return reinterpret_cast<const unsigned char*>(view.data());
}

// Frees the context on every way out, including the exceptions thrown by cryptoFailure() and
// damaged(). The constructor does not report a failed allocation, so users test ctx first.
struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// Sealing and opening must build these bytes identically, or the tag will not match.
QByteArray associatedData(QByteArrayView rowId)
{
    return QByteArray(1, EntrySeal::kVersion) + rowId.toByteArray();
}

// Where `bytes` can be cut without splitting a UTF-8 sequence: before a last
// sequence that is not complete yet.
qsizetype completeUtf8(QByteArrayView bytes)
{
    for (qsizetype back = 1; back <= 4 && back <= bytes.size(); ++back) {
        const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((byte & 0xc0) == 0x80)
            continue;  // a continuation byte: its lead is further back
        // The lead byte tells the full length. For 61 E2 82, E2 is found at back 2 and needs 3
        // bytes, so the cut is 1; with AC added the sequence is complete and all 4 bytes are kept.
        // At most 3 bytes are ever left over.
        const qsizetype length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
        return length > back ? bytes.size() - back : bytes.size();
    }
    // Reached for empty input or when only continuation bytes were found. Waiting for more would
    // not complete them, so they go to the decoder as they are.
    return bytes.size();
}

}  // namespace

EntrySeal::Opened::~Opened()
{
    // Also runs when open() throws after decrypting, so plaintext that failed the check is wiped
    // too.
    wipe(_plain);
}

// A keyed HMAC-SHA256: the same name gives the same identifier under one key, and the name cannot
// be read from it.
QByteArray EntrySeal::rowId(QByteArrayView name) const
{
    QByteArray id(kRowIdSize, Qt::Uninitialized);
    size_t size = 0;
    char digest[] = "SHA256";
    // The size is compared as well, because a shorter digest would leave part of the uninitialized
    // id unset.
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, _keys.rowId.constData(), size_t(_keys.rowId.size()),
                   bytes(name), size_t(name.size()), reinterpret_cast<unsigned char*>(id.data()), size_t(id.size()),
                   &size)
        || size != size_t(kRowIdSize))
        cryptoFailure();
    return id;
}

QByteArray EntrySeal::seal(QByteArrayView rowId, QByteArrayView name, QByteArrayView value) const
{
    // A 5-byte name and a 10-byte value make 19 plaintext bytes and a sealed value of 13 + 19 + 16
    // = 48.
    const qsizetype plainSize = 4 + name.size() + value.size();
    // The cipher calls take lengths as int, so anything larger is refused before the casts below.
    if (name.size() > std::numeric_limits<qint32>::max() || plainSize > std::numeric_limits<int>::max() - kOverhead)
        throw ArgumentError(QStringLiteral("The value is too large for the secure store"));
    QByteArray out(kHeaderSize + plainSize + kTagSize, Qt::Uninitialized);
    auto* data = reinterpret_cast<unsigned char*>(out.data());
    data[0] = kVersion;
    // A nonce must not repeat under one GCM key, so each call draws a new one; sealing the same
    // value twice gives different bytes.
    const QByteArray nonce = randomBytes(kNonceSize);
    std::copy(nonce.begin(), nonce.end(), data + 1);
    unsigned char length[4];
    qToBigEndian(quint32(name.size()), length);
    const QByteArray aad = associatedData(rowId);

    CipherContext c;
    int len = 0;
    int written = 0;
    // The order matters: the cipher, the nonce length, the key and nonce, then the associated
    // data, which must go in before any plaintext. A null output marks it as associated data.
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1
        || EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, bytes(_keys.encryption), data + 1) != 1
        || EVP_EncryptUpdate(c.ctx, nullptr, &len, bytes(aad), int(aad.size())) != 1)
        cryptoFailure();
    // The plaintext is never assembled: its three parts go through the cipher in turn.
    for (QByteArrayView part : {QByteArrayView(length, 4), name, value}) {
        if (part.isEmpty())
            continue;
        if (EVP_EncryptUpdate(c.ctx, data + kHeaderSize + written, &len, bytes(part), int(part.size())) != 1)
            cryptoFailure();
        written += len;
    }
    // GCM adds no bytes here, but the tag can be fetched only after this call.
    if (EVP_EncryptFinal_ex(c.ctx, data + kHeaderSize + written, &len) != 1)
        cryptoFailure();
    written += len;
    // The size is checked before the tag is written, so that it lands exactly in the last 16
    // bytes.
    if (written != plainSize
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, data + kHeaderSize + written) != 1)
        cryptoFailure();
    return out;
}

EntrySeal::Opened EntrySeal::open(QByteArrayView rowId, QByteArrayView sealed) const
{
    if (sealed.size() < kOverhead)
        damaged("is too short");
    if (sealed[0] != kVersion)
        damaged("has an unknown format version");
    // The length is passed to the cipher as an int further down.
    if (sealed.size() > std::numeric_limits<int>::max())
        damaged("is too long");
    const qsizetype plainSize = sealed.size() - kHeaderSize - kTagSize;
    const QByteArray aad = associatedData(rowId);
    Opened opened;
    opened._plain = QByteArray(plainSize, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(opened._plain.data());

    CipherContext c;
    int len = 0;
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1
        || EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, bytes(_keys.encryption), bytes(sealed) + 1) != 1
        || EVP_DecryptUpdate(c.ctx, nullptr, &len, bytes(aad), int(aad.size())) != 1
        || EVP_DecryptUpdate(c.ctx, out, &len, bytes(sealed) + kHeaderSize, int(plainSize)) != 1
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize,
                               const_cast<unsigned char*>(bytes(sealed) + kHeaderSize + plainSize)) != 1)
        cryptoFailure();
    // The plaintext is already in the buffer but unproven until this compares the tag. A changed
    // byte, another key or another row identifier fails here, which is why the name length is read
    // only afterwards.
    if (EVP_DecryptFinal_ex(c.ctx, out + len, &len) != 1)
        damaged("fails its integrity check");
    const quint32 nameSize = qFromBigEndian<quint32>(out);
    // The name must fit in what follows the 4 length bytes: of 19 plaintext bytes, a name may take
    // 15 but not 16.
    if (nameSize > quint32(plainSize - 4))
        damaged("is not a name and a value");
    opened._nameSize = qsizetype(nameSize);
    return opened;
}

QString EntrySeal::decode(QByteArrayView utf8)
{
    // The same flags as in openText(), so a value reads the same by either way.
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    return decoder(utf8);
}

// Needs a reader that can jump, as the tag at the end is fetched before the ciphertext. The sealed
// bytes are never held whole: beyond the result, one piece is in memory at a time.
EntrySeal::OpenedText EntrySeal::openText(QByteArrayView rowId, qsizetype sealedSize, const ReadSealed& read) const
{
    if (sealedSize < kOverhead)
        damaged("is too short");
    if (sealedSize > std::numeric_limits<int>::max())
        damaged("is too long");
    unsigned char header[kHeaderSize];
    read(0, reinterpret_cast<char*>(header), kHeaderSize);
    if (header[0] != static_cast<unsigned char>(kVersion))
        damaged("has an unknown format version");
    const qsizetype plainSize = sealedSize - kHeaderSize - kTagSize;
    unsigned char tag[kTagSize];
    // For a sealed size of 48 the plaintext size is 19 and the tag starts at 32.
    read(kHeaderSize + plainSize, reinterpret_cast<char*>(tag), kTagSize);
    const QByteArray aad = associatedData(rowId);

    CipherContext c;
    int len = 0;
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1
        || EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, bytes(_keys.encryption), header + 1) != 1
        || EVP_DecryptUpdate(c.ctx, nullptr, &len, bytes(aad), int(aad.size())) != 1
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1)
        cryptoFailure();

    OpenedText opened;
    // A piece, after the start of a UTF-8 sequence the last one left unfinished.
    constexpr qsizetype kCarry = 3;
    QByteArray buffer(kCarry + kPieceSize, Qt::Uninitialized);
    // Covers the exits by exception too, including one thrown by the reader.
    const auto wipeBuffer = qScopeGuard([&buffer] { wipe(buffer); });
    char* const piece = buffer.data() + kCarry;
    qsizetype carried = 0;
    // Stateless, so that each call decodes what it is given as fromUtf8 would; a
    // leading byte order mark is text like any other.
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    // The place in opened.value where the next decoded text goes; null until the name length is
    // known and fits.
    QChar* out = nullptr;
    unsigned char length[4];
    qsizetype lengthRead = 0;
    qsizetype nameSize = -1;
    bool notNameAndValue = false;
    for (qsizetype offset = 0; offset < plainSize;) {
        const qsizetype size = std::min(kPieceSize, plainSize - offset);
        read(kHeaderSize + offset, piece, size);
        auto* at = reinterpret_cast<unsigned char*>(piece);
        // Decrypts in place. GCM gives out as many bytes as it takes in, so another count is a
        // failure.
        if (EVP_DecryptUpdate(c.ctx, at, &len, at, int(size)) != 1 || len != size)
            cryptoFailure();
        offset += size;
        QByteArrayView rest(piece, size);
        if (lengthRead < 4) {
            const qsizetype take = std::min(4 - lengthRead, rest.size());
            std::copy_n(rest.data(), take, length + lengthRead);
            lengthRead += take;
            rest = rest.sliced(take);
            if (lengthRead == 4) {
                nameSize = qsizetype(qFromBigEndian<quint32>(length));
                notNameAndValue = nameSize > plainSize - 4;
                if (!notNameAndValue) {
                    // Reserved in full, so the appends do not reallocate and leave parts of the
                    // name in freed memory.
                    opened.name.reserve(nameSize);
                    // One UTF-16 unit per byte is always enough: sequences of 2 or 3 bytes give
                    // one unit and those of 4 give two. The decoder can then write without a
                    // bounds check, and the surplus is cut off at the end.
                    opened.value = QString(plainSize - 4 - nameSize, Qt::Uninitialized);
                    out = opened.value.data();
                }
            }
        }
        if (notNameAndValue || nameSize < 0)
            continue;  // still authenticated before the fault is said
        // Zero once the name is complete. A name longer than a piece is gathered over several
        // rounds.
        const qsizetype nameRest = std::min(nameSize - opened.name.size(), rest.size());
        opened.name.append(rest.first(nameRest));
        rest = rest.sliced(nameRest);
        if (rest.isEmpty())
            continue;
        // Bytes carried over stand right before the piece (and the piece is all
        // value then).
        QByteArrayView text(rest.data() - carried, carried + rest.size());
        // Only the last piece is decoded to its very end, where an unfinished sequence is
        // malformed text and not one to be continued.
        const qsizetype cut = offset < plainSize ? completeUtf8(text) : text.size();
        out = decoder.appendToBuffer(out, text.first(cut));
        carried = text.size() - cut;
        // With 2 bytes left over, they move to piece - 2, and the next round's view starts there,
        // joining them to the new bytes. The source can overlap the target when the text is very
        // short, hence memmove.
        std::memmove(piece - carried, text.data() + cut, size_t(carried));
    }
    unsigned char none[16];
    if (EVP_DecryptFinal_ex(c.ctx, none, &len) != 1) {
        // Name and value were decoded before the tag was checked, so both are cleared before the
        // error leaves.
        wipe(opened.name);
        opened.value.fill(QChar(0));
        damaged("fails its integrity check");
    }
    if (notNameAndValue)
        damaged("is not a name and a value");
    // A value of C3 A9 was given two units but decodes to one, so the length is cut to 1.
    opened.value.truncate(out - opened.value.constData());
    return opened;
}
