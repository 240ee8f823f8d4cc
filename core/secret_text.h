#pragma once

#include <QString>

// Overwrites a secret's characters in place when this string alone holds them
// (a shared buffer is left to its other holders), then empties the string.
inline void wipeSecretText(QString& text)
{
    if (!text.isEmpty() && text.isDetached()) {
        volatile char16_t* characters = reinterpret_cast<volatile char16_t*>(text.data());
        for (qsizetype i = 0; i < text.size(); ++i)
            characters[i] = 0;
    }
    text.clear();
}

// Wipes a secret when the scope ends, however it ends (a coroutine frame too).
class SecretTextGuard {
public:
    explicit SecretTextGuard(QString& text) : _text(text) {}
    ~SecretTextGuard() { wipeSecretText(_text); }
    SecretTextGuard(const SecretTextGuard&) = delete;
    SecretTextGuard& operator=(const SecretTextGuard&) = delete;

private:
    QString& _text;
};
