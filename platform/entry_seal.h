#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>

struct SecureStoreKeys;

// How one named value is sealed in its row.
//
//   row id  HMAC-SHA256(row id key, UTF-8 name): 32 bytes; names never appear in the clear
//   sealed  version (1 byte, 1) || nonce (12 fresh random bytes) || ciphertext || GCM tag (16)
//           AES-256-GCM under the encryption key of
//             name length (4 bytes, big-endian) || UTF-8 name || UTF-8 value
//           with version || row id as associated data, so that a sealed value moved to
//           another row, swapped with another or altered fails to open.
class EntrySeal {
public:
    static constexpr char kVersion = 1;
    static constexpr int kRowIdSize = 32;
    static constexpr int kOverhead = 1 + 12 + 16 + 4;  // sealed size beyond name and value

    explicit EntrySeal(const SecureStoreKeys& keys) : _keys(keys) {}

    QByteArray rowId(QByteArrayView name) const;
    QByteArray seal(QByteArrayView rowId, QByteArrayView name, QByteArrayView value) const;

    // The opened plaintext, wiped when destroyed.
    class Opened {
    public:
        Opened() = default;
        Opened(Opened&&) = default;
        Opened& operator=(Opened&&) = default;
        ~Opened();
        QByteArrayView name() const { return QByteArrayView(_plain).sliced(4, _nameSize); }
        QByteArrayView value() const { return QByteArrayView(_plain).sliced(4 + _nameSize); }

    private:
        friend class EntrySeal;
        QByteArray _plain;
        qsizetype _nameSize = 0;
    };
    // Throws FormatException when the sealed value does not open for this row.
    Opened open(QByteArrayView rowId, QByteArrayView sealed) const;

    // Copies `size` bytes of the sealed value from `offset` to `into`.
    using ReadSealed = std::function<void(qsizetype offset, char* into, qsizetype size)>;
    struct OpenedText {
        QByteArray name;
        QString value;
    };
    // As open(), for a sealed value of `sealedSize` bytes read piece by piece: each
    // piece is decrypted and decoded while it is in the cache, and no copy of the
    // whole value exists but the string.
    OpenedText openText(QByteArrayView rowId, qsizetype sealedSize, const ReadSealed& read) const;

    // UTF-8 of a name or value as openText decodes it: a leading byte order
    // mark is text like any other.
    static QString decode(QByteArrayView utf8);

private:
    const SecureStoreKeys& _keys;
};
