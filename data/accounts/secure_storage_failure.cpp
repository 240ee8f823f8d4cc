/*
 * Turns a failure of the secure store into advice a person can act on. One function reduces an
 * exception to a SecureStorageProblem by its type and reason, the other gives the sentence to show
 * for that value. They share no state, so the value can be kept and its text asked for later.
 * Whatever is not recognised becomes `other`, which has a general text.
 */
#include "data/accounts/secure_storage_failure.h"

#include "core/errors.h"

SecureStorageProblem secureStorageProblemOf(std::exception_ptr error) noexcept
{
    try {
        // std::rethrow_exception needs a non-null pointer, so null skips it and ends as `other`.
        if (error)
            std::rethrow_exception(error);
    } catch (const StoreKeyError& keyError) {
        // With no default case, a reason not listed here leaves the switch and reaches the final
        // return. The same holds for the file errors below.
        switch (keyError.reason()) {
        case StoreKeyError::Reason::keyringLocked:
            return SecureStorageProblem::keyringLocked;
        case StoreKeyError::Reason::noKeyring:
            return SecureStorageProblem::noKeyring;
        case StoreKeyError::Reason::keyringRefused:
            return SecureStorageProblem::keyringRefused;
        case StoreKeyError::Reason::keyMissing:
            return SecureStorageProblem::keyMissing;
        case StoreKeyError::Reason::keyFileMissing:
            return SecureStorageProblem::keyFileMissing;
        }
    } catch (const StoreFileError& fileError) {
        switch (fileError.reason()) {
        case StoreFileError::Reason::diskFull:
            return SecureStorageProblem::diskFull;
        case StoreFileError::Reason::gone:
            return SecureStorageProblem::storeMoved;
        }
    } catch (...) {
    }
    return SecureStorageProblem::other;
}

QString secureStorageSaveFailureText(SecureStorageProblem problem)
{
    // Without a full stop, because each case continues the sentence: ": " leads to a known cause,
    // ". " to the general advice.
    const QString failed = QStringLiteral("Secure storage could not be used, so the account was not saved");
    switch (problem) {
    case SecureStorageProblem::keyringLocked:
        return failed + QStringLiteral(": the desktop keyring is locked. Unlock it, then try again.");
    case SecureStorageProblem::noKeyring:
        return failed + QStringLiteral(": no desktop keyring answers. Start or unlock the desktop keyring, then try "
                                       "again.");
    case SecureStorageProblem::keyringRefused:
        return failed + QStringLiteral(": the desktop keyring did not give or keep its key. Unlock the keyring and "
                                       "allow access, then try again.");
    case SecureStorageProblem::keyMissing:
        return failed + QStringLiteral(": the desktop keyring holds no key to the saved accounts. Unlock the keyring "
                                       "that holds it, then try again.");
    case SecureStorageProblem::keyFileMissing:
        return failed + QStringLiteral(": the key file that holds the key to the saved accounts is missing. Put it "
                                       "back, then try again.");
    case SecureStorageProblem::diskFull:
        return failed + QStringLiteral(": the disk is full. Free some disk space, then try again.");
    case SecureStorageProblem::storeMoved:
        return failed + QStringLiteral(": its folder was moved or removed while Quillet Pro was running. Reopen "
                                       "Quillet Pro, then try again.");
    // Breaks instead of returning, so a value outside the enum gets the general text as well.
    case SecureStorageProblem::other:
        break;
    }
    return failed + QStringLiteral(". Check free disk space, then try again.");
}
