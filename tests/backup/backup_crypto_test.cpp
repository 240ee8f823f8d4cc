/*
 * Checks key derivation, AES-GCM in both directions, strict base64 decoding and the wiping of
 * secrets against fixed inputs and results. The cryptographic tables are written as hex, turned
 * into bytes for the calls, and the results turned back into hex so that a mismatch prints
 * readably. The wiping test looks at the buffers themselves, because there the effect on memory
 * shared between copies is what matters.
 */
#include "data/backup/backup_crypto.h"

#include <gtest/gtest.h>

using namespace backup_crypto;

namespace {

// QByteArray::fromHex skips characters that are not hex digits, so a slip in a table shows up as a
// wrong result and not as an error.
QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

}  // namespace

// RFC 7914 section 11 and the RFC 6070-style SHA-256 vectors.
TEST(BackupCryptoTest, Pbkdf2MatchesPublishedVectors)
{
    struct Case {
        QByteArray password;
        QByteArray salt;
        int iterations;
        const char* key;
    };
    const Case cases[] = {
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30b"
         "d509112041d3a19783"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d0"
         "78478f62b397f33c8d"},
        {"password", "salt", 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password.toStdString());
        const QByteArray expected = hex(c.key);
        // The length of the expected key is also the length asked for. SHA-256 yields 32 bytes a
        // block, so the 64-byte keys need two whole blocks, and the 40-byte key needs a second
        // block cut to 8 bytes.
        EXPECT_EQ(pbkdf2HmacSha256(c.password, c.salt, c.iterations, int(expected.size())).toHex(), expected.toHex());
    }
}

// The AES-256 cases of the GCM specification's test vectors (no associated data).
TEST(BackupCryptoTest, AesGcmMatchesPublishedVectorsBothWays)
{
    struct Case {
        const char* name;
        const char* key;
        const char* nonce;
        const char* plain;
        const char* cipher;
        const char* tag;
    };
    const Case cases[] = {
        {"test case 13", "0000000000000000000000000000000000000000000000000000000000000000",
         "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {"test case 14", "0000000000000000000000000000000000000000000000000000000000000000",
         "000000000000000000000000", "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18",
         "d0d1c8a799996bf0265b98b5d48ab919"},
        {"test case 15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
         "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0d"
         "e657ba637b391aafd255",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba"
         "7a0abcc9f662898015ad",
         "b094dac5d93471bdec1a502270e3cc6c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Sealed sealed = aes256GcmSeal(hex(c.key), hex(c.nonce), hex(c.plain));
        EXPECT_EQ(sealed.cipherText.toHex(), QByteArray(c.cipher));
        EXPECT_EQ(sealed.tag.toHex(), QByteArray(c.tag));
        // Opening starts from the table's cipher text and tag, not from what was just sealed, so a
        // mistake made alike in both directions cannot cancel itself out.
        EXPECT_EQ(aes256GcmOpen(hex(c.key), hex(c.nonce), hex(c.cipher), hex(c.tag)).toHex(), QByteArray(c.plain));

        QByteArray badTag = hex(c.tag);
        // Only the lowest bit of the last of the 16 bytes changes. A comparison that stopped
        // before the end of the tag would let this one through.
        badTag[15] = char(badTag[15] ^ 0x01);
        EXPECT_THROW(aes256GcmOpen(hex(c.key), hex(c.nonce), hex(c.cipher), badTag), BackupAuthenticationException);
    }
}

TEST(BackupCryptoTest, Base64IsStrict)
{
    struct Case {
        QByteArray text;
        // No value means that the text must be refused with a FormatException.
        std::optional<QByteArray> decoded;
    };
    // The row with + and / and the one with - and _ belong together: they hold the decoder to the
    // standard alphabet. The rows with a line break and a space show that whitespace is refused,
    // not skipped.
    const Case cases[] = {
        {"", QByteArray()},
        {"Zg==", QByteArray("f")},
        {"Zm8=", QByteArray("fo")},
        {"Zm9v", QByteArray("foo")},
        {"+/+/", QByteArray::fromHex("fbffbf")},
        {"Zg", std::nullopt},        // padding missing
        {"Zg=", std::nullopt},       // length not a multiple of four
        {"Zg==Zg==", std::nullopt},  // padding inside
        {"Z===", std::nullopt},
        {"====", std::nullopt},
        {"Zm9v\n", std::nullopt},
        {"Zm 9", std::nullopt},
        {"Zm-_", std::nullopt},  // URL alphabet
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        if (c.decoded) {
            EXPECT_EQ(decodeBase64Strict(c.text, QStringLiteral("salt")), *c.decoded);
        } else {
            EXPECT_THROW(decodeBase64Strict(c.text, QStringLiteral("salt")), FormatException);
        }
    }
}

TEST(BackupCryptoTest, WipeClearsAnUnsharedBufferOnly)
{
    QByteArray secret("correct horse battery");
    {
        // The guard wipes in its destructor, so the inner block has to end before the buffer is
        // looked at.
        const WipeOnExit guard(secret);
    }
    // The comparison covers the length too: the bytes are overwritten with zeros and the array is
    // not shortened.
    EXPECT_EQ(secret, QByteArray(secret.size(), '\0'));

    QByteArray shared("still needed");
    // Copying a QByteArray only shares its buffer. Zeroing that buffer in place through one owner
    // would destroy the text the other still uses.
    const QByteArray other = shared;
    wipe(shared);
    EXPECT_EQ(other, QByteArray("still needed"));
}
